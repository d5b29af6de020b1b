// A build without libpq (the static tool archives): a server URI is refused
// with the reason, never taken for a file name.
#include "station/postgres.h"

namespace station {

std::string refused_postgres_uri(const std::string &) { return "this build has no PostgreSQL support"; }

std::string redacted_uri(const std::string &) { return "postgresql://…"; }

std::unique_ptr<RecordStore> open_postgres_store(const std::string &uri, std::string &why) {
  why = refused_postgres_uri(uri);
  return nullptr;
}

}  // namespace station
