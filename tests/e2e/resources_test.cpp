// The templates and pictures compiled into uninstall.exe, read back from the
// built file and compared with what the windows must look like. Each
// template is dumped to text, field by field, on both sides, so a drift in
// the resource script shows as a one-line difference. Also what Windows
// reads of both programs before they start: the manifest and the imports.
#include <windows.h>

#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver.h"

namespace {

// --- the expected windows

struct Item {
  int id;
  const char* kind;  // "button", "edit" or "static"
  std::string text;  // a text, or "#n" for a resource ordinal
  int x, y, cx, cy;
  DWORD style;
  DWORD exStyle;
};

struct Template {
  int resource;
  bool extended;
  DWORD style;
  DWORD exStyle;
  int cx, cy;
  std::string title;
  int pointSize;
  std::string typeface;
  int weight, italic, charset;  // extended templates only
  std::vector<Item> items;
};

const DWORD kDialogStyle = 0x90C808C0;
static_assert(kDialogStyle ==
                  (WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_CENTER | DS_MODALFRAME | DS_SETFONT),
              "the windows' style, spelled out");

const DWORD kLabel = WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT;
const DWORD kMarker = WS_CHILD | SS_ICON;

const Template kProgress = {
    102,
    true,
    kDialogStyle,
    0,
    334,
    218,
    "Velmor Uninstaller",
    8,
    "MS Sans Serif",
    0,
    0,
    DEFAULT_CHARSET,
    {
        {-1, "static", "", 110, 0, 223, 185, kLabel, 0},
        {1017, "button", "Close", 278, 196, 50, 14, WS_CHILD | WS_VISIBLE | WS_DISABLED | WS_TABSTOP | BS_DEFPUSHBUTTON,
         0},
        {1000, "button", "Details...", 206, 196, 50, 14, WS_CHILD | WS_DISABLED | WS_TABSTOP | BS_PUSHBUTTON, 0},
        {1001, "static", "", 132, 155, 192, 17, kLabel, 0},
        {-1, "static", "#113", 0, 0, 111, 186, WS_CHILD | WS_VISIBLE | SS_BITMAP, 0},
        {-1, "static", "#101", 132, 13, 20, 20, WS_CHILD | WS_VISIBLE | SS_ICON, 0},
        {1016, "static", "", 164, 15, 162, 16, kLabel, 0},
        {-1, "static", "Removing shared files", 164, 48, 132, 8, kLabel, 0},
        {-1, "static", "Restoring backup files", 164, 64, 132, 9, kLabel | SS_CENTERIMAGE, 0},
        {-1, "static", "Removing standard files", 164, 81, 132, 8, kLabel, 0},
        {-1, "static", "Removing directories", 164, 97, 132, 8, kLabel, 0},
        {-1, "static", "Removing registry entries", 164, 113, 132, 9, kLabel | SS_CENTERIMAGE, 0},
        {1014, "static", "#111", 132, 43, 20, 20, kMarker, 0},
        {1013, "static", "#111", 132, 60, 20, 20, kMarker, 0},
        {1012, "static", "#111", 132, 76, 20, 20, kMarker, 0},
        {1011, "static", "#111", 132, 92, 20, 20, kMarker, 0},
        {1010, "static", "#111", 132, 109, 20, 20, kMarker, WS_EX_TRANSPARENT},
        {-1, "static", "", 0, 185, 334, 1, WS_CHILD | WS_VISIBLE | SS_ETCHEDHORZ, 0},
    }};

const Template kDetails = {
    103,
    false,
    kDialogStyle,
    0,
    258,
    159,
    "Details",
    8,
    "MS Sans Serif",
    0,
    0,
    0,
    {
        {IDOK, "button", "Close", 103, 140, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
        {1009, "edit", "", 3, 4, 250, 130,
         WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | ES_MULTILINE | ES_AUTOHSCROLL, 0},
    }};

const Template kSharedFile = {
    105,
    false,
    kDialogStyle,
    0,
    232,
    68,
    "Remove shared file",
    8,
    "MS Sans Serif",
    0,
    0,
    0,
    {
        {1007, "button", "Yes to all", 7, 47, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0},
        {1005, "button", "Yes", 63, 47, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
        {1006, "button", "No", 119, 47, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0},
        {1008, "button", "No to all", 175, 47, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0},
        {1003, "static", "", 7, 7, 218, 28, kLabel, 0},
    }};

std::string hex(DWORD v) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "0x%08lX", (unsigned long)v);
  return buffer;
}

// One line for the dialog, one per control, in template order.
std::string Dump(const Template& t) {
  std::ostringstream out;
  out << (t.extended ? "DIALOGEX " : "DIALOG ") << t.resource << " style " << hex(t.style) << " exstyle "
      << hex(t.exStyle) << " size " << t.cx << "x" << t.cy << " title \"" << t.title << "\" font " << t.pointSize
      << " \"" << t.typeface << "\"";
  if (t.extended) out << " weight " << t.weight << " italic " << t.italic << " charset " << t.charset;
  out << "\n";
  for (size_t i = 0; i < t.items.size(); ++i) {
    const Item& c = t.items[i];
    out << "  " << i + 1 << ": id " << c.id << " " << c.kind << " \"" << c.text << "\" at " << c.x << "," << c.y
        << " size " << c.cx << "x" << c.cy << " style " << hex(c.style) << " exstyle " << hex(c.exStyle) << "\n";
  }
  return out.str();
}

// --- reading a compiled template

// A sticky-error cursor over the resource bytes.
class Reader {
 public:
  Reader(const BYTE* data, DWORD size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  DWORD offset() const { return at_; }

  WORD word() { return (WORD)take(2); }
  DWORD dword() { return take(4); }
  BYTE byte() { return (BYTE)take(1); }
  void align4() { at_ = (at_ + 3) & ~3u; }
  void skip(DWORD n) {
    if (at_ + n > size_) ok_ = false;
    at_ += n;
  }

  // A NUL-terminated UTF-16 text (ours are all ASCII).
  std::string text() {
    std::string out;
    for (;;) {
      WORD c = word();
      if (!ok_ || c == 0) return out;
      out += c < 0x80 ? (char)c : '?';
    }
  }
  // A text or an ordinal ("#n"); "" for none.
  std::string textOrOrdinal() {
    WORD first = word();
    if (first == 0xFFFF) return "#" + std::to_string(word());
    if (first == 0) return "";
    at_ -= 2;
    return text();
  }

 private:
  DWORD take(int n) {
    if (at_ + n > size_) {
      ok_ = false;
      at_ = size_;
      return 0;
    }
    DWORD v = 0;
    for (int i = 0; i < n; ++i) v |= (DWORD)data_[at_ + i] << (8 * i);
    at_ += n;
    return v;
  }
  const BYTE* data_;
  DWORD size_;
  DWORD at_ = 0;
  bool ok_ = true;
};

const char* kindOf(const std::string& cls) {
  std::string c;
  for (char ch : cls) c += (char)tolower((unsigned char)ch);
  if (c == "#128" || c == "button") return "button";
  if (c == "#129" || c == "edit") return "edit";
  if (c == "#130" || c == "static") return "static";
  return "other";
}

class Stub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { module = LoadLibraryExA(e2e::StubPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE); }
  static void TearDownTestSuite() {
    if (module) FreeLibrary(module);
    module = nullptr;
  }
  void SetUp() override { ASSERT_NE(module, nullptr) << "cannot load " << e2e::StubPath(); }

  // The bytes of one resource; empty when it is missing.
  static std::string Resource(LPCSTR type, int id) {
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(id), type);
    if (!found) return std::string();
    HGLOBAL loaded = LoadResource(module, found);
    const char* bytes = loaded ? (const char*)LockResource(loaded) : nullptr;
    return bytes ? std::string(bytes, SizeofResource(module, found)) : std::string();
  }

  static Template ReadTemplate(int id) {
    Template t = {};
    t.resource = id;
    std::string bytes = Resource(RT_DIALOG, id);
    Reader in((const BYTE*)bytes.data(), (DWORD)bytes.size());
    if (bytes.empty()) {
      ADD_FAILURE() << "no dialog template " << id;
      return t;
    }
    WORD count;
    t.extended = in.word() == 1 && in.word() == 0xFFFF;
    if (t.extended) {
      EXPECT_EQ(in.dword(), 0u) << "help id of template " << id;
      t.exStyle = in.dword();
      t.style = in.dword();
    } else {
      in = Reader((const BYTE*)bytes.data(), (DWORD)bytes.size());
      t.style = in.dword();
      t.exStyle = in.dword();
    }
    count = in.word();
    in.word();  // x and y: DS_CENTER places the window
    in.word();
    t.cx = (short)in.word();
    t.cy = (short)in.word();
    EXPECT_EQ(in.textOrOrdinal(), "") << "menu of template " << id;
    EXPECT_EQ(in.textOrOrdinal(), "") << "window class of template " << id;
    t.title = in.text();
    if (t.style & DS_SETFONT) {
      t.pointSize = in.word();
      if (t.extended) {
        t.weight = in.word();
        t.italic = in.byte();
        t.charset = in.byte();
      }
      t.typeface = in.text();
    }
    for (WORD i = 0; i < count && in.ok(); ++i) {
      Item c = {};
      in.align4();
      if (t.extended) {
        EXPECT_EQ(in.dword(), 0u) << "help id of control " << i + 1 << " of template " << id;
        c.exStyle = in.dword();
        c.style = in.dword();
      } else {
        c.style = in.dword();
        c.exStyle = in.dword();
      }
      c.x = (short)in.word();
      c.y = (short)in.word();
      c.cx = (short)in.word();
      c.cy = (short)in.word();
      c.id = t.extended ? (int)in.dword() : (short)in.word();
      c.kind = kindOf(in.textOrOrdinal());
      c.text = in.textOrOrdinal();
      WORD extra = in.word();
      EXPECT_EQ(extra, 0) << "creation data of control " << i + 1 << " of template " << id;
      in.skip(extra);
      t.items.push_back(c);
    }
    EXPECT_TRUE(in.ok()) << "template " << id << " ends early";
    EXPECT_EQ(t.items.size(), (size_t)count);
    return t;
  }

  static HMODULE module;
};

HMODULE Stub::module = nullptr;

TEST_F(Stub, DialogTemplatesMatchTheWindowsFieldByField) {
  for (const Template* expected : {&kProgress, &kDetails, &kSharedFile}) {
    SCOPED_TRACE("template " + std::to_string(expected->resource));
    EXPECT_EQ(Dump(ReadTemplate(expected->resource)), Dump(*expected));
  }
}

// The bitmap header the resource holds (the file header is not stored).
TEST_F(Stub, SidePictureIs165By301With256Colours) {
  std::string bytes = Resource(RT_BITMAP, 113);
  ASSERT_GE(bytes.size(), sizeof(BITMAPINFOHEADER));
  BITMAPINFOHEADER header;
  memcpy(&header, bytes.data(), sizeof header);
  EXPECT_EQ(header.biWidth, 165);
  EXPECT_EQ(header.biHeight, 301) << "a bottom-up picture";
  EXPECT_EQ(header.biBitCount, 8);
  EXPECT_TRUE(header.biClrUsed == 0 || header.biClrUsed == 256) << header.biClrUsed;
  EXPECT_TRUE(header.biCompression == BI_RGB || header.biCompression == BI_RLE8) << header.biCompression;
  EXPECT_EQ(bytes.size(), sizeof header + 256 * 4 + header.biSizeImage) << "palette and pixels, nothing else";

  // What a static control gets from it: the picture decodes whole, and it is
  // a picture, not a flat field.
  HBITMAP picture = (HBITMAP)LoadImageA(module, MAKEINTRESOURCEA(113), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
  ASSERT_NE(picture, nullptr) << GetLastError();
  DIBSECTION dib;
  ASSERT_EQ(GetObjectA(picture, sizeof dib, &dib), (int)sizeof dib);
  EXPECT_EQ(dib.dsBm.bmWidth, 165);
  EXPECT_EQ(dib.dsBm.bmHeight, 301);
  EXPECT_EQ(dib.dsBm.bmBitsPixel, 8);
  std::set<BYTE> indices;
  const BYTE* bits = (const BYTE*)dib.dsBm.bmBits;
  for (int y = 0; y < 301; ++y)
    for (int x = 0; x < 165; ++x) indices.insert(bits[y * dib.dsBm.bmWidthBytes + x]);
  EXPECT_GE(indices.size(), 64u) << "colours in use";
  DeleteObject(picture);
}

struct IconImage {
  int width = 0, height = 0, colours = 0, bitCount = 0;
  std::vector<RGBQUAD> palette;
  std::vector<std::vector<int>> colour;  // palette index, top row first
  std::vector<std::vector<int>> mask;    // 1 = transparent
};

BOOL CALLBACK CollectName(HMODULE, LPCSTR, LPSTR name, LONG_PTR param) {
  ((std::vector<int>*)param)->push_back(IS_INTRESOURCE(name) ? (int)(ULONG_PTR)name : -1);
  return TRUE;
}

class Icons : public Stub {
 protected:
  // The single image of an icon group, decoded.
  static IconImage ReadIcon(int group) {
    IconImage icon;
    std::string dir = Resource(RT_GROUP_ICON, group);
    if (dir.size() != 6 + 14) {
      ADD_FAILURE() << "icon group " << group << " must hold exactly one image, size " << dir.size();
      return icon;
    }
    const BYTE* entry = (const BYTE*)dir.data() + 6;
    icon.width = entry[0];
    icon.height = entry[1];
    icon.colours = entry[2];
    icon.bitCount = entry[6] | entry[7] << 8;
    int imageId = entry[12] | entry[13] << 8;
    std::string image = Resource(RT_ICON, imageId);
    if (image.size() < sizeof(BITMAPINFOHEADER)) {
      ADD_FAILURE() << "no image " << imageId << " for icon group " << group;
      return icon;
    }
    BITMAPINFOHEADER h;
    memcpy(&h, image.data(), sizeof h);
    EXPECT_EQ(h.biWidth, icon.width);
    EXPECT_EQ(h.biHeight, 2 * icon.height) << "colour and mask";
    EXPECT_EQ(h.biBitCount, icon.bitCount);
    EXPECT_EQ(h.biCompression, (DWORD)BI_RGB);
    int entries = h.biClrUsed ? (int)h.biClrUsed : 1 << h.biBitCount;
    const BYTE* p = (const BYTE*)image.data() + h.biSize;
    icon.palette.assign((const RGBQUAD*)p, (const RGBQUAD*)p + entries);
    p += entries * 4;
    int colourRow = ((icon.width * h.biBitCount + 31) / 32) * 4;
    int maskRow = ((icon.width + 31) / 32) * 4;
    if (image.size() != h.biSize + entries * 4 + (size_t)(colourRow + maskRow) * icon.height) {
      ADD_FAILURE() << "icon image " << imageId << " has " << image.size() << " bytes";
      return icon;
    }
    auto pixel = [](const BYTE* row, int x, int bits) {
      int bit = x * bits;
      return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
    };
    for (int y = 0; y < icon.height; ++y) {
      const BYTE* c = p + (icon.height - 1 - y) * colourRow;
      const BYTE* m = p + colourRow * icon.height + (icon.height - 1 - y) * maskRow;
      std::vector<int> cr, mr;
      for (int x = 0; x < icon.width; ++x) {
        cr.push_back(pixel(c, x, h.biBitCount));
        mr.push_back(pixel(m, x, 1));
      }
      icon.colour.push_back(cr);
      icon.mask.push_back(mr);
    }
    return icon;
  }
};

TEST_F(Icons, ApplicationIconIsOne32By32ImageWith16Colours) {
  IconImage icon = ReadIcon(101);
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  EXPECT_EQ(icon.colours, 16);
  EXPECT_EQ(icon.bitCount, 4);
  EXPECT_EQ(icon.palette.size(), 16u);

  // The shell shows a program's first icon group: that must be this one.
  std::vector<int> groups;
  EnumResourceNamesA(module, RT_GROUP_ICON, CollectName, (LONG_PTR)&groups);
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups.front(), 101);
}

TEST_F(Icons, CheckMarkIsBlackRightOfTheCentreAndTransparentElsewhere) {
  IconImage icon = ReadIcon(111);
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  EXPECT_EQ(icon.colours, 2);
  EXPECT_EQ(icon.bitCount, 1);
  ASSERT_EQ(icon.palette.size(), 2u);
  ASSERT_EQ(icon.colour.size(), 32u);

  int opaque = 0;
  long sumX = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const RGBQUAD& c = icon.palette[icon.colour[y][x]];
      if (icon.mask[y][x]) {
        // Screen AND 1 XOR 0: left as it is. Any other colour would invert it.
        EXPECT_EQ(c.rgbRed | c.rgbGreen | c.rgbBlue, 0) << "transparent pixel " << x << "," << y;
      } else {
        EXPECT_EQ(c.rgbRed | c.rgbGreen | c.rgbBlue, 0) << "mark pixel " << x << "," << y << " is not black";
        ++opaque;
        sumX += x;
      }
    }
  EXPECT_GT(opaque, 40) << "a visible mark";
  EXPECT_LT(opaque, 32 * 32 / 3) << "mostly transparent";
  EXPECT_GT(sumX / (double)(opaque ? opaque : 1), 16.0) << "the mark's centre lies right of the icon's centre";
}

// --- what Windows reads before the programs start: the application
// manifest and the libraries they import

// A small XML reader, enough to tell a well-formed manifest: elements with
// quoted attributes, comments, the declaration, text without markup. Any
// other markup, an unclosed or mismatched tag, or a second root fails.
struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlElement> children;
  std::string Attribute(const std::string& key) const {
    for (const auto& a : attributes)
      if (a.first == key) return a.second;
    return "\x01missing";
  }
  // Every descendant element reached through this path of names.
  void Find(const std::vector<std::string>& path, size_t at, std::vector<const XmlElement*>& found) const {
    if (at == path.size()) {
      found.push_back(this);
      return;
    }
    for (const XmlElement& c : children)
      if (c.name == path[at]) c.Find(path, at + 1, found);
  }
  std::vector<const XmlElement*> Find(const std::vector<std::string>& path) const {
    std::vector<const XmlElement*> found;
    Find(path, 0, found);
    return found;
  }
  bool HasAnywhere(const std::string& wanted) const {
    for (const XmlElement& c : children)
      if (c.name == wanted || c.HasAnywhere(wanted)) return true;
    return false;
  }
};

class XmlReader {
 public:
  explicit XmlReader(const std::string& text) : s_(text) {}
  // The root element; `error` says what is wrong when it is not well-formed.
  bool Read(XmlElement& root, std::string& error) {
    if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) at_ = 3;
    if (s_.compare(at_, 5, "<?xml") == 0) {
      size_t end = s_.find("?>", at_);
      if (end == std::string::npos) return fail(error, "unterminated declaration");
      at_ = end + 2;
    }
    if (!misc(error)) return false;
    if (!element(root, error)) return false;
    if (!misc(error)) return false;
    if (at_ != s_.size()) return fail(error, "content after the root element");
    return true;
  }

 private:
  bool fail(std::string& error, const std::string& what) {
    error = what + " at byte " + std::to_string(at_);
    return false;
  }
  void spaces() {
    while (at_ < s_.size() && strchr(" \t\r\n", s_[at_])) ++at_;
  }
  // White space and comments.
  bool misc(std::string& error) {
    for (;;) {
      spaces();
      if (s_.compare(at_, 4, "<!--") != 0) return true;
      size_t end = s_.find("-->", at_ + 4);
      if (end == std::string::npos) return fail(error, "unterminated comment");
      at_ = end + 3;
    }
  }
  std::string name() {
    size_t start = at_;
    while (at_ < s_.size() && (isalnum((unsigned char)s_[at_]) || strchr(":_-.", s_[at_]))) ++at_;
    return s_.substr(start, at_ - start);
  }
  bool element(XmlElement& e, std::string& error) {
    if (at_ >= s_.size() || s_[at_] != '<') return fail(error, "expected an element");
    ++at_;
    e.name = name();
    if (e.name.empty()) return fail(error, "element without a name");
    for (;;) {
      spaces();
      if (s_.compare(at_, 2, "/>") == 0) {
        at_ += 2;
        return true;
      }
      if (at_ < s_.size() && s_[at_] == '>') {
        ++at_;
        break;
      }
      std::string key = name();
      if (key.empty()) return fail(error, "bad attribute in <" + e.name + ">");
      spaces();
      if (at_ >= s_.size() || s_[at_] != '=') return fail(error, "attribute " + key + " without a value");
      ++at_;
      spaces();
      char quote = at_ < s_.size() ? s_[at_] : 0;
      if (quote != '"' && quote != '\'') return fail(error, "unquoted attribute " + key);
      size_t end = s_.find(quote, at_ + 1);
      if (end == std::string::npos) return fail(error, "unterminated attribute " + key);
      std::string value = s_.substr(at_ + 1, end - at_ - 1);
      if (value.find('<') != std::string::npos) return fail(error, "'<' in attribute " + key);
      for (const auto& a : e.attributes)
        if (a.first == key) return fail(error, "attribute " + key + " twice");
      e.attributes.push_back({key, value});
      at_ = end + 1;
    }
    for (;;) {
      size_t next = s_.find('<', at_);
      if (next == std::string::npos) return fail(error, "<" + e.name + "> is not closed");
      for (size_t i = at_; i < next; ++i)
        if (s_[i] == '&') return fail(error, "entity in text");  // the manifests use none
      at_ = next;
      if (s_.compare(at_, 4, "<!--") == 0) {
        if (!misc(error)) return false;
        continue;
      }
      if (s_.compare(at_, 2, "</") == 0) {
        at_ += 2;
        if (name() != e.name) return fail(error, "mismatched closing tag for <" + e.name + ">");
        spaces();
        if (at_ >= s_.size() || s_[at_] != '>') return fail(error, "bad closing tag");
        ++at_;
        return true;
      }
      e.children.emplace_back();
      if (!element(e.children.back(), error)) return false;
    }
  }

  const std::string& s_;
  size_t at_ = 0;
};

std::string ToolPath() {
  std::string stub = e2e::StubPath();
  return stub.substr(0, stub.find_last_of('\\')) + "\\vemo-pack.exe";
}

// The manifest resource (type 24, id 1) of a program, or "" without one.
std::string ManifestOf(const std::string& program) {
  HMODULE m = LoadLibraryExA(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!m) return std::string();
  std::string bytes;
  HRSRC found = FindResourceA(m, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
  HGLOBAL loaded = found ? LoadResource(m, found) : nullptr;
  const char* data = loaded ? (const char*)LockResource(loaded) : nullptr;
  if (data) bytes.assign(data, SizeofResource(m, found));
  FreeLibrary(m);
  return bytes;
}

TEST(Manifest, EachProgramDeclaresItsLevelAndTheSystemsItKnows) {
  const std::set<std::string> kSystems = {
      "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
      "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
      "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
      "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
      "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
  };
  struct Case {
    std::string program;
    const char* level;
  } cases[] = {{e2e::StubPath(), "highestAvailable"}, {ToolPath(), "asInvoker"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::string text = ManifestOf(c.program);
    ASSERT_FALSE(text.empty()) << "no manifest resource";
    XmlElement root;
    std::string error;
    ASSERT_TRUE(XmlReader(text).Read(root, error)) << error;
    EXPECT_EQ(root.name, "assembly");
    EXPECT_EQ(root.Attribute("xmlns"), "urn:schemas-microsoft-com:asm.v1");
    EXPECT_EQ(root.Attribute("manifestVersion"), "1.0");

    auto trust = root.Find({"trustInfo"});
    ASSERT_EQ(trust.size(), 1u);
    EXPECT_EQ(trust[0]->Attribute("xmlns"), "urn:schemas-microsoft-com:asm.v3");
    auto level = root.Find({"trustInfo", "security", "requestedPrivileges", "requestedExecutionLevel"});
    ASSERT_EQ(level.size(), 1u);
    EXPECT_EQ(level[0]->Attribute("level"), c.level);
    EXPECT_EQ(level[0]->Attribute("uiAccess"), "false");

    auto compatibility = root.Find({"compatibility"});
    ASSERT_EQ(compatibility.size(), 1u);
    EXPECT_EQ(compatibility[0]->Attribute("xmlns"), "urn:schemas-microsoft-com:compatibility.v1");
    std::set<std::string> systems;
    for (const XmlElement* os : root.Find({"compatibility", "application", "supportedOS"}))
      systems.insert(os->Attribute("Id"));
    EXPECT_EQ(systems, kSystems);

    // The windows stay as their templates say: no visual styles, no DPI
    // awareness.
    EXPECT_FALSE(root.HasAnywhere("dependency"));
    EXPECT_FALSE(root.HasAnywhere("dpiAware"));
    EXPECT_FALSE(root.HasAnywhere("dpiAwareness"));
  }
}

TEST(Manifest, TheReaderRefusesWhatIsNotWellFormed) {
  for (const char* bad :
       {"<a><b></a>", "<a x=1/>", "<a x=\"1\" x=\"2\"/>", "<a/><b/>", "<a>", "<a><!-- </a>", "<a>&amp;</a>"}) {
    XmlElement root;
    std::string error;
    EXPECT_FALSE(XmlReader(bad).Read(root, error)) << bad;
  }
}

// The names in a program's import directory.
std::vector<std::string> ImportedLibraries(const std::string& program, std::string& error) {
  std::string b = e2e::ReadFileBytes(program);
  std::vector<std::string> names;
  auto u16 = [&](size_t at) -> DWORD { return at + 2 <= b.size() ? *(const WORD*)(b.data() + at) : 0; };
  auto u32 = [&](size_t at) -> DWORD { return at + 4 <= b.size() ? *(const DWORD*)(b.data() + at) : 0; };
  DWORD pe = u32(0x3C);
  if (b.size() < 0x40 || b.compare(0, 2, "MZ") != 0 || u32(pe) != 0x00004550) {
    error = "not a PE file";
    return names;
  }
  size_t optional = pe + 24;
  if (u16(optional) != 0x10B) {
    error = "not PE32";
    return names;
  }
  size_t sections = optional + u16(pe + 20);
  unsigned count = u16(pe + 6);
  auto offsetOf = [&](DWORD rva) -> size_t {
    for (unsigned i = 0; i < count; ++i) {
      size_t s = sections + 40 * i;
      DWORD va = u32(s + 12), size = u32(s + 8) ? u32(s + 8) : u32(s + 16), raw = u32(s + 20);
      if (rva >= va && rva < va + size) return raw + (rva - va);
    }
    return 0;
  };
  if (u32(optional + 96 + 13 * 8) != 0) error = "a delay-load import directory";
  DWORD imports = u32(optional + 96 + 1 * 8);
  for (size_t d = offsetOf(imports); d && u32(d + 12) != 0; d += 20) {
    size_t name = offsetOf(u32(d + 12));
    if (!name || name >= b.size()) {
      error = "an import name outside the file";
      break;
    }
    std::string n = b.c_str() + name;
    for (char& ch : n) ch = (char)tolower((unsigned char)ch);
    names.push_back(n);
  }
  return names;
}

// Windows maps these from the system directory whatever lies beside the
// program; any other library named in the import table (version.dll among
// them) would be looked for in the program's own directory first.
TEST(Imports, OnlyLibrariesWindowsTakesFromTheSystemDirectory) {
  const std::set<std::string> kAllowed = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "msvcrt.dll"};
  for (const std::string& program : {e2e::StubPath(), ToolPath()}) {
    std::string error;
    std::vector<std::string> names = ImportedLibraries(program, error);
    EXPECT_EQ(error, "") << program;
    EXPECT_FALSE(names.empty()) << program;
    for (const std::string& n : names) EXPECT_TRUE(kAllowed.count(n)) << program << " imports " << n;
  }
}

}  // namespace
