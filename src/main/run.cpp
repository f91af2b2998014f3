/*
 * Definition of the broadcast run, taking the checked options and returning a Result.
 */
#include "main/run.hpp"

namespace velmor::app {

util::Result<void> run_broadcast(const BroadcastOptions&) {
    return util::fail("the streaming run is not built yet in this version of velmor-broadcaster");
}

}  // namespace velmor::app
