/*
 * Wraps another RecordStore so that begin and finish only append a job to a deque and return at
 * once, while one writer thread applies the jobs to the inner store in their order. mutex_ guards
 * the queue, the busy and closing flags and the collected fault text; io_ serializes every call
 * into the inner store, whether from the writer or from attempts and flush. Those two first wait
 * until the queue is drained and no job is in flight. Faults the writer meets are gathered in
 * faults_ and handed back by whichever call comes next.
 */
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "station/records.h"

namespace station {

namespace {

class QueuedStore final : public RecordStore {
 public:
  // The writer thread starts inside the initializer list and at once reads backlog_, the queue and
  // the flags, so writer_ must be declared, and therefore initialized, after all of them.
  explicit QueuedStore(std::unique_ptr<RecordStore> inner)
      : inner_(std::move(inner)), backlog_(inner_->backlog()), writer_([this] { write(); }) {}
  // closing_ is set under mutex_ so the writer's wait predicate sees it. The writer returns only
  // once the queue is empty, so join waits for every job already queued to be written.
  ~QueuedStore() override {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    writer_.join();
  }

  std::string begin(const AttemptRecord &r) override { return queue(r, true); }
  std::string finish(const AttemptRecord &r) override { return queue(r, false); }
  // Waits for every queued write first, so the read includes rows handed over just before. A read
  // error is returned in place of the writer's faults; otherwise those faults are returned.
  std::string attempts(const std::string &since, std::vector<AttemptRecord> &out) override {
    std::string told = written();
    std::lock_guard io(io_);
    std::string why = inner_->attempts(since, out);
    return why.empty() ? told : why;
  }
  // Both fault texts are joined, e.g. told "disk full" and why "busy" give "disk full; busy".
  std::string flush() override {
    std::string told = written();
    std::lock_guard io(io_);
    std::string why = inner_->flush();
    return told.empty() ? why : why.empty() ? told : told + "; " + why;
  }

 private:
  struct Job {
    AttemptRecord record;
    bool begin;
  };
  // The returned faults come from earlier jobs: this job has not run yet.
  std::string queue(const AttemptRecord &r, bool begin) {
    std::lock_guard lock(mutex_);
    queue_.push_back({r, begin});
    wake_.notify_one();
    return take_faults();
  }
  // busy_ matters because the writer pops a job before writing it, so an empty queue alone does
  // not mean the last row is written.
  std::string written() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return queue_.empty() && !busy_; });
    return take_faults();
  }
  std::string take_faults() {
    std::string s = std::move(faults_);
    faults_.clear();
    return s;
  }
  void write() {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto ready = [this] { return closing_ || !queue_.empty(); };
      // With rows waiting for a server, the wait lasts at most 500 ms; a timeout with no job and
      // no close triggers a retry.
      if (backlog_) {
        // Attempts wait for a server: try again now and then, between jobs.
        if (!wake_.wait_for(lock, std::chrono::milliseconds(500), ready)) {
          // mutex_ is released during the retry so begin and finish can still queue while the
          // inner store is slow.
          lock.unlock();
          {
            std::lock_guard io(io_);
            inner_->retry();
            backlog_ = inner_->backlog();
          }
          lock.lock();
          continue;
        }
      } else {
        wake_.wait(lock, ready);
      }
      // The predicate held, so an empty queue here means closing_ is set.
      if (queue_.empty()) return;  // closing, with everything written
      Job job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      std::string why;
      {
        std::lock_guard io(io_);
        why = job.begin ? inner_->begin(job.record) : inner_->finish(job.record);
        backlog_ = inner_->backlog();
      }
      lock.lock();
      busy_ = false;
      // Each distinct fault is kept once, by substring: with faults_ "a", another "a" changes
      // nothing and "b" makes "a; b".
      if (!why.empty() && faults_.find(why) == std::string::npos) faults_ += (faults_.empty() ? "" : "; ") + why;
      if (queue_.empty()) done_.notify_all();
    }
  }

  std::unique_ptr<RecordStore> inner_;
  std::mutex mutex_, io_;
  std::condition_variable wake_, done_;
  std::deque<Job> queue_;
  bool busy_ = false, closing_ = false;
  bool backlog_ = false;  // the writer's own
  std::string faults_;
  std::thread writer_;  // last: starts once the rest is there
};

}  // namespace

std::unique_ptr<RecordStore> queued_store(std::unique_ptr<RecordStore> inner) {
  return std::make_unique<QueuedStore>(std::move(inner));
}

}  // namespace station
