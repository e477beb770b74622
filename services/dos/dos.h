// The MS-DOS extension request, dispatched on its sub-tag.
#pragma once

void SpDos();
