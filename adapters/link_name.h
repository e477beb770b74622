// The server's view of link names: the grammar lives in wire/, where the corvanode
// side's tools take the same names.
#pragma once

#include "wire/link_name.h"

namespace platform {

using wire::kDefaultBaud;
using wire::LinkKind;
using wire::LinkName;
using wire::ModemLine;
using wire::FormatLinkName;
using wire::ParseLinkName;

}  // namespace platform
