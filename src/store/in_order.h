// The slot through which an operation of the store lets its caller act at the
// point where the order of the changes is decided.
#pragma once

#include <functional>

namespace korvanel::store {

// A step an operation runs inside its transaction when given. Transactions run
// one after another, so this is where the order of the timer's versions is
// decided: a caller that publishes what the operation changed takes its place
// in the order of publication there. It must be quick and cannot fail; it runs
// whether or not the transaction then commits.
using InOrder = std::function<void()>;

}  // namespace korvanel::store
