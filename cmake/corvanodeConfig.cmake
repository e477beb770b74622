# find_package(corvanode) gives corvanode::corvanode: the corvanode side of torvane's
# link (cable, listener, frames, the root processor and the request client), with the
# header-only corvanode::torvane_wire it builds on.
include("${CMAKE_CURRENT_LIST_DIR}/corvanodeTargets.cmake")
