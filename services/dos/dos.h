// The MS-DOS extension request, tag 50, dispatched on its sub-tag.
#pragma once

void SpDos();
