/*
 * Walks a stream's first value with no target.
 */
#include "platform/gob/gob.h"

namespace kopa::gob {

Error Skip(std::string_view data) {
  detail::DecoderLease d(data);
  int32_t id = d->OpenStream(nullptr);
  // A negative id goes straight to TakeError.
  if (id >= 0) d->SkipTopLevel(id);
  return d->TakeError();
}

}  // namespace kopa::gob
