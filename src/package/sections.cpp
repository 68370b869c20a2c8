#include "package/format.h"
#include "package/package.h"

bool SplitSections(ByteString& text, PackageSections& sections) {
  ByteString* targets[5] = {&sections.shared, &sections.backups, &sections.files, &sections.directories,
                            &sections.registry};
  for (ByteString* target : targets) target->assign((const char*)nullptr);

  // The text in front of the first marker is the header line; each later
  // marker closes the section before it.
  for (int k = 0; k < 5; ++k) {
    const format::Marker& marker = format::kSectionMarkers[k];
    u32 p = text.find(marker.text, 0, true);
    if (p == ByteString::kNotFound) {
      // Without this marker the end of the section before it is unknown, so
      // that section and every later one stay empty: a damaged text can only
      // make the run remove less, never something it does not name.
      text.assign((const char*)nullptr);
      if (k > 0) targets[k - 1]->assign((const char*)nullptr);
      return true;
    }
    // A length of 0 would make append take the text as NUL-terminated.
    if (k > 0 && p > 0) targets[k - 1]->append(text.data, p);
    u32 left = text.length - p - marker.length;
    text.erase(0, p + marker.length);
    // A section that memory could not be had for would be a section the
    // run passes over as empty, and then calls itself successful.
    if ((k > 0 && targets[k - 1]->length != p) || text.length != left) return false;
  }
  // What is left is the registry section; hand over the bytes.
  sections.registry.assign(text);
  bool whole = sections.registry.length == text.length;
  text.assign((const char*)nullptr);
  return whole;
}
