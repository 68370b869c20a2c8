// preview's report, as text for a reader and as JSON.
#pragma once

#include <string>

#include "platform/codepage.h"
#include "preview/preview_items.h"

namespace vp {

std::string PreviewText(const Report& r, const CodePage& cp);
std::string PreviewJson(const Report& r, const CodePage& cp);

}  // namespace vp
