/*
 * Defines three hooks with empty bodies, so calling them changes no state.
 */
#include "common/common.h"

void HostBegin() {}
void HostEnd() {}
void HostPreShell() {}
