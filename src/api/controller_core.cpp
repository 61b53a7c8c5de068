/*
 * Wraps the controller's instance stream as the InstanceStream the handlers read, keeping a copy
 * of the request's context so that Next waits under it and Err can tell a cancelled request from a
 * failed read.
 */
#include "api/controller_core.h"

namespace kopa::api {
namespace {

// The controller's stream of instances; dropping it stops the reading.
class ControllerInstanceStream final : public InstanceStream {
 public:
  ControllerInstanceStream(controller::InstanceStream stream, const Context& ctx)
      : stream_(std::move(stream)), ctx_(ctx) {}
  ~ControllerInstanceStream() override { stream_.instances->Close(); }

  int64_t Total() const override { return stream_.total; }
  std::optional<cent_common::Instance> Next() override { return stream_.instances->Pop(ctx_); }
  Error Err() const override {
    // Cancellation is reported ahead of a read failure, so a listing cut short by it does not look
    // complete.
    if (Error gone = ctx_.Err(); !gone.ok()) return gone;
    return *stream_.failure;
  }

 private:
  controller::InstanceStream stream_;
  Context ctx_;
};

}  // namespace

Result<std::unique_ptr<InstanceStream>> ControllerAdapter::StreamVMs(const Context& ctx) {
  auto stream = controller_.StreamVMs(ctx);
  if (!stream.ok()) return stream.error();
  return std::unique_ptr<InstanceStream>(std::make_unique<ControllerInstanceStream>(std::move(*stream), ctx));
}

}  // namespace kopa::api
