// The records on a PostgreSQL server. Built with TIDEWRITE_POSTGRES; the
// static tool archives leave it out and say so.
#pragma once

#include <memory>
#include <string>

#include "station/records.h"

namespace station {

// "postgresql://…" or "postgres://…": a server, else a SQLite file.
inline bool is_postgres_uri(const std::string &db) {
  return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

// Why the station will not use this URI (unreadable, or a password in it);
// empty when it will.
std::string refused_postgres_uri(const std::string &uri);

// The URI as it may be shown: user, host, port and database only.
std::string redacted_uri(const std::string &uri);

// Connects (bounded by connect_timeout) and creates or checks the layout.
// An attempt begun twice stays one row: the server is fed from a spool.
// Null with why on failure; why never holds a secret.
std::unique_ptr<RecordStore> open_postgres_store(const std::string &uri, std::string &why);

}  // namespace station
