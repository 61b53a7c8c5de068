// Keeps one bidirectional stream to the store open for the life of a client:
// opens it on a connected endpoint, reopens it after every failure, and
// writes queued requests from a writer thread so that neither reading nor a
// caller ever waits on a blocked write.
//
// Every opened stream gets a new generation number. Requests are queued for
// one generation and dropped if the stream changed before they were written;
// the owner re-sends its state for each new stream from on_open. Requests are
// written in the order they were queued. The runner never calls a hook while
// holding its own lock, so an owner may call Send under its lock.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/etcd/core.h"

namespace kopa::platform::etcd {

template <class Request, class Response>
class StreamRunner {
 public:
  using Stream = grpc::ClientReaderWriter<Request, Response>;
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Hooks {
    // Starts the stream's call on an endpoint's primary connection.
    std::function<std::unique_ptr<Stream>(Connection&, grpc::ClientContext*)> open;
    // A new stream of this generation is open: Send what it needs first.
    std::function<void(uint64_t generation)> on_open;
    // A response arrived (on the reader thread, in order).
    std::function<void(Response&)> on_response;
    // Called on the writer thread when the time it last returned has come
    // (and after Wake); returns the next such time. May call Send.
    std::function<SteadyTime()> on_tick;
  };

  StreamRunner(Core* core, Hooks hooks) : core_(core), hooks_(std::move(hooks)) {}
  StreamRunner(const StreamRunner&) = delete;
  StreamRunner& operator=(const StreamRunner&) = delete;
  ~StreamRunner() { Close(); }

  // Starts the threads; later calls do nothing.
  void Start() {
    std::lock_guard lock(mu_);
    if (started_ || closing_) return;
    started_ = true;
    reader_ = std::thread([this] { ReadLoop(); });
    writer_ = std::thread([this] { WriteLoop(); });
  }

  // Queues request for the stream of generation (0: the current stream). It
  // is dropped when that stream ends before the request was written.
  void Send(Request request, uint64_t generation = 0) {
    std::lock_guard lock(mu_);
    if (generation != 0 && generation != generation_) return;
    outbox_.emplace_back(generation_, std::move(request));
    cv_.notify_all();
  }

  // Ends the current stream and opens a new one with a fresh auth token.
  void RestartWithNewToken() {
    std::lock_guard lock(mu_);
    refresh_token_ = true;
    if (call_) call_->TryCancel();
  }

  // Makes the writer call on_tick now.
  void Wake() {
    std::lock_guard lock(mu_);
    next_tick_ = SteadyTime::min();
    cv_.notify_all();
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      if (call_) call_->TryCancel();
      cv_.notify_all();
    }
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  }

 private:
  bool closing() {
    std::lock_guard lock(mu_);
    return closing_;
  }

  void ReadLoop() {
    const Context& lifetime = core_->lifetime();
    std::chrono::milliseconds pause(0);
    while (!closing()) {
      if (pause.count() > 0) lifetime.WaitFor(pause);
      pause = std::min(std::max(pause * 2, std::chrono::milliseconds(50)), std::chrono::milliseconds(2000));
      auto token = core_->CurrentToken(lifetime);
      if (!token.ok()) continue;
      auto endpoint = core_->Pick(lifetime);
      if (!endpoint.ok()) continue;
      auto call = std::make_unique<grpc::ClientContext>();
      Core::Prepare(*call, Context::Background(), token->value);
      {
        std::lock_guard lock(mu_);
        if (closing_) break;
        call_ = call.get();
        refresh_token_ = false;
      }
      // Blocks until connected (wait-for-ready) or cancelled by Close.
      std::unique_ptr<Stream> stream = hooks_.open((*endpoint)->primary(), call.get());
      uint64_t generation;
      {
        std::lock_guard lock(mu_);
        generation = ++generation_;
        outbox_.clear();
      }
      hooks_.on_open(generation);
      {
        std::lock_guard write_lock(write_mu_);
        stream_ = stream.get();
        stream_generation_ = generation;
      }
      {
        std::lock_guard lock(mu_);
        active_ = true;
        cv_.notify_all();
      }
      Response response;
      while (stream->Read(&response)) {
        pause = std::chrono::milliseconds(0);
        hooks_.on_response(response);
      }
      {
        std::lock_guard lock(mu_);
        active_ = false;
      }
      {
        std::lock_guard write_lock(write_mu_);  // waits for a write in progress
        stream_ = nullptr;
      }
      grpc::Status status = stream->Finish();
      bool refresh;
      {
        std::lock_guard lock(mu_);
        call_ = nullptr;
        refresh = refresh_token_;
      }
      if (refresh || core_->NeedsNewToken(status)) core_->RefreshToken(lifetime, token->generation);
    }
  }

  void WriteLoop() {
    std::unique_lock lock(mu_);
    while (!closing_) {
      while (!outbox_.empty() && outbox_.front().first != generation_) outbox_.pop_front();
      if (active_ && !outbox_.empty()) {
        auto [generation, request] = std::move(outbox_.front());
        outbox_.pop_front();
        lock.unlock();
        {
          std::lock_guard write_lock(write_mu_);
          if (stream_ && stream_generation_ == generation) stream_->Write(request);
        }
        lock.lock();
        continue;
      }
      if (hooks_.on_tick && std::chrono::steady_clock::now() >= next_tick_) {
        next_tick_ = SteadyTime::max();
        lock.unlock();
        SteadyTime next = hooks_.on_tick();
        lock.lock();
        next_tick_ = std::min(next_tick_, next);
        continue;
      }
      bool ticking = static_cast<bool>(hooks_.on_tick);
      auto ready = [&] {
        return closing_ || (active_ && !outbox_.empty()) || (ticking && next_tick_ == SteadyTime::min());
      };
      if (!ticking || next_tick_ == SteadyTime::max()) {
        cv_.wait(lock, ready);
      } else {
        cv_.wait_until(lock, next_tick_, ready);
      }
    }
  }

  Core* core_;
  Hooks hooks_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool closing_ = false;
  bool active_ = false;  // a stream is open for generation_
  bool refresh_token_ = false;
  uint64_t generation_ = 0;
  std::deque<std::pair<uint64_t, Request>> outbox_;
  grpc::ClientContext* call_ = nullptr;  // the current stream's call, for TryCancel
  SteadyTime next_tick_ = SteadyTime::min();

  std::mutex write_mu_;  // held while writing; guards stream_
  Stream* stream_ = nullptr;
  uint64_t stream_generation_ = 0;

  std::thread reader_;
  std::thread writer_;
};

}  // namespace kopa::platform::etcd
