/*
 * Holds the closed-channel error, built once and shared by reference.
 */
#include "base/channel.h"

namespace qv::base {

const Error& ChannelClosed() {
  static const Error kClosedError("channel closed", ErrorCode::kClosed);
  return kClosedError;
}

}  // namespace qv::base
