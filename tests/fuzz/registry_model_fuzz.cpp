// The same registry section read by the uninstaller's walk and by
// vemo-pack's decoder, which `inspect` describes a package with: both must
// tell the same tree, the same end of each root record and the same start
// of any damage.
//
// The walk runs in both modes against a registry in which every key exists
// and every call succeeds (fuzz_registry.h), so that it reads out of the
// section every key, every value it deletes and every key it deletes once
// empty, in order; its memory is the in-memory Windows'. What the decoder
// tells is turned into the calls the walk must have made. Checked besides:
// the walk closes every key it opens and holds no more at once than a key can
// lie deep; an undamaged section the decoder reads whole encodes back to
// its own bytes.
//
// An input whose first byte has its three high bits set is first put 500 to 531
// levels deep below HKEY_CLASSES_ROOT, through keys with empty names, so
// that the fuzzer reaches the deepest level a key can lie at.
#include <string>

#include "fuzz_registry.h"
#include "fuzz_support.h"
#include "os/testing/instrument.h"
#include "manifest/model.h"
#include "package/format.h"
#include "phases/registry_tree.h"

namespace {

const OsTable kTable = fuzzreg::RecordingTable();

std::string Section(const uint8_t* data, size_t size) {
  if (size == 0 || (data[0] & 0xE0) != 0xE0) return std::string((const char*)data, size);
  u32 depth = 500 + (data[0] & 0x1F);
  std::string flag = data[0] & 0x40 ? std::string("\0\0\0\1", 4) : std::string(4, '\0');
  std::string level = flag + std::string(1, '\0') + std::string("\0\0\0\0\0\0\0\1", 8);
  std::string out("\0\0\0\0\0\0\0\1", 8);
  for (u32 i = 1; i < depth; ++i) out += level;
  out += flag + std::string(1, '\0');
  return out + std::string((const char*)data + 1, size - 1);
}

void Line(std::string& out, char what, uintptr_t key, const std::string* name) {
  fuzzreg::Line(out, what, key, name ? name->data() : nullptr, name ? name->size() : 0);
}

// The calls the walk makes for `key`'s record as the decoder read it. On
// the damaged path (`open` records deep from here), the last key of each
// level is left open by the damage: closed, never deleted.
void Expect(const pack::RegKey& key, uintptr_t handle, bool checkOnly, uint32_t open, uintptr_t& next,
            std::string& out) {
  if (!checkOnly)
    for (const pack::RegValue& v : key.values)
      if (format::DeletesValue(v.deleteValue)) Line(out, 'v', handle, &v.name);
  for (size_t i = 0; i < key.subkeys.size(); ++i) {
    const pack::RegKey& sub = key.subkeys[i];
    bool damaged = open > 1 && i + 1 == key.subkeys.size();
    uintptr_t h = next++;
    Line(out, 'o', handle, &sub.name);
    Expect(sub, h, checkOnly, damaged ? open - 1 : 0, next, out);
    if (!checkOnly && !damaged && format::DeletesKey(sub.deleteKey) && !sub.name.empty()) {
      Line(out, 'e', h, nullptr);
      Line(out, 'c', h, nullptr);
      Line(out, 'd', handle, &sub.name);
    } else {
      Line(out, 'c', h, nullptr);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (fake::Reset(), true);
  (void)once;
  std::string bytes = Section(data, size);
  vp::RegistryDecode model = vp::DecodeRegistry(bytes);
  const pack::RegRoots tree = model.roots.ToRoots();
  if (!model.damaged && !model.deepSkipped) {
    std::string back = pack::EncodeRegistrySection(tree) + bytes.substr(model.end);
    FUZZ_CHECK(back == bytes, "a section read whole encodes back to its bytes");
    // The tool's own writer of its flat tree gives the same bytes, for the
    // tree as read and for the tree made again from its nodes.
    vp::Model m;
    m.hasRegistry = true;
    m.registry = model.roots;
    m.registryTrailing = bytes.substr(model.end);
    FUZZ_CHECK(vp::EncodeRegistry(m) == bytes, "the flat tree encodes back to the section's bytes");
    m.registry = vp::RegTree::FromRoots(tree);
    FUZZ_CHECK(vp::EncodeRegistry(m) == bytes, "the tree made from nodes encodes back to the section's bytes");
  }

  int baseline = FuzzBaselineBlocks();
  g_os = &kTable;
  {
    ByteString section;
    if (!bytes.empty()) section.append(bytes.data(), (u32)bytes.size());
    for (bool checkOnly : {true, false}) {
      fuzzreg::ResetRecorder();
      std::string expected;
      uintptr_t next = 16;
      u32 at = 0;
      bool result = true, damaged = false;
      for (u32 r = 0; r < format::kRootCount && !damaged; ++r) {
        KeyPathStack stack;
        ByteString rootName(format::kRootNames[r]);
        stack.add(rootName.cStr(), -1);
        RegistryRecordCursor in(section.data, section.length, at);
        result = WalkRecordAt(format::RootKey(r), bytes.data(), in, checkOnly, checkOnly ? nullptr : &stack) && result;
        damaged = in.damaged();
        at = in.position();
        FUZZ_CHECK(at == model.ends[r], "the walk and the decoder end each root record at the same byte");
        FUZZ_CHECK(damaged == (model.damaged && model.damagedRoot == r),
                   "the walk and the decoder find the same root record damaged");
        FUZZ_CHECK(fuzzreg::R().open == 0, "every key opened is closed");
        Expect(tree.root[r], (uintptr_t)format::RootKey(r), checkOnly, damaged ? model.damageDepth : 0, next, expected);
      }
      FUZZ_CHECK(damaged == model.damaged, "the walk is damaged where the decoder is");
      FUZZ_CHECK(!damaged || at == model.end, "the damage starts at the same byte");
      FUZZ_CHECK(damaged || at == model.end, "the section's records end at the same byte");
      FUZZ_CHECK(result, "nothing refuses, so the walk never fails");
      FUZZ_CHECK(fuzzreg::R().trace == expected, "the walk reads the tree the decoder tells");
      FUZZ_CHECK(fuzzreg::R().mostOpen <= (int)format::kMaxKeyDepth,
                 "no more keys open at once than a key can lie deep");
    }
  }
  g_os = &g_fakeOs;
  fuzzreg::ResetRecorder();
  instrument::StartJournal();
  FUZZ_CHECK(fake::LiveBlocks() == baseline, "every block is freed");
  return 0;
}
