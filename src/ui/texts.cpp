#include "ui/texts.h"

void BuildDetailsText(ByteString& text) {
  struct Group {
    const char* heading;
    const ByteString& list;
  } groups[3] = {
      {"Couldn't delete following files:\r\n", failedFiles},
      {"Couldn't remove following directories:\r\n", failedDirectories},
      {"Couldn't delete following registry keys:\r\n", failedRegistryKeys},
  };
  text.assign((const char*)nullptr);
  for (const Group& g : groups) {
    if (g.list.length == 0) continue;
    text.append(g.heading).append(g.list).append("\r\n");
  }
  // The last group's extra line end; with nothing at all there is nothing to erase.
  if (text.length >= 2) text.erase(text.length - 2, 2);
}

void BuildSharedFileQuestion(const char* path, ByteString& question) {
  question.assign("Shared file ");
  question.append(path);
  question.append(" doesn't seem to be used by any programs. Do you want to remove this file?");
}
