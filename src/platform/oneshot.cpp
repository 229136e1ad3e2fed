/*
 * Turns the channel's error codes into fixed texts; the views refer to string literals, so they
 * never dangle.
 */
#include "platform/oneshot.hpp"

namespace bnk::rt::oneshot {

std::string_view describe(RecvError e) noexcept {
    switch (e) {
        case RecvError::empty: return "no answer yet";
        case RecvError::timed_out: return "timed out waiting for an answer";
        case RecvError::closed: return "the channel was closed without an answer";
    }
    // Reached just for a value outside the enumerators, since each one returns above.
    return "unknown";
}

std::string_view describe(SendError e) noexcept {
    switch (e) {
        case SendError::already_sent: return "already answered";
        case SendError::receiver_closed: return "nobody is waiting for the answer";
    }
    return "unknown";
}

}  // namespace bnk::rt::oneshot
