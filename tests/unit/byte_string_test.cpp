// ByteString against the in-memory Windows: results, the exact-size block
// behind every string, and whole-file load and save.
#include "text/byte_string.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "os/testing/fake.h"
#include "os/testing/instrument.h"
#include "phases/failure_lists.h"
#include "support/byte_text.h"

namespace {

using support::Text;

using S = std::string;

// Empties the string first, then appends with an explicit length so that NUL bytes inside the
// content survive. The cast picks the text overload of assign. Empty content has to skip the
// append, because a length of 0 tells append to measure the text up to its NUL.
ByteString& fill(ByteString& s, const S& content) {
  s.assign((const char*)nullptr);
  if (!content.empty()) s.append(content.data(), (u32)content.size());
  return s;
}

// The storage rules every string obeys between operations: the block holds
// exactly `length` bytes, and a non-empty block stays locked once.
void expectExactBlock(const ByteString& s, const S& what) {
  // The size must match exactly, so this check fails on a string whose last operation was cStr:
  // its block is one byte longer than length until the next resize.
  EXPECT_EQ(fake::BlockSize(s.handle), (long)s.length) << what;
  if (s.length) {
    EXPECT_NE(s.data, nullptr) << what;
    // A resize unlocks before it reallocates and locks afterwards. A count of 1 shows that the
    // pairs balance, whereas 2 would mean a lock was taken without its unlock.
    EXPECT_EQ(fake::BlockLocks(s.handle), 1) << what;
  }
}

// Records the memory calls, in order, with their sizes and flags. Wraps the
// table in force, so the fake still does the work.
class MemoryCalls {
 public:
  // The table in force is saved and copied before g_os is switched, so calls that are not replaced
  // below keep their behaviour. The replacements capture nothing, as the table holds plain
  // function pointers, and reach this object through self_. Only one recorder may be in force at a
  // time: a second would take over self_ while its base_ was the first one's table, and a memory
  // call would then recurse without end.
  MemoryCalls() : base_(g_os), table_(*g_os) {
    self_ = this;
    table_.GlobalAlloc = [](u32 flags, u32 bytes) {
      OsHandle h = self_->base_->GlobalAlloc(flags, bytes);
      // Allocation is logged after the call because the handle is known only then. The other four
      // log before they forward, so the entry is made while the handle is still valid.
      self_->log("GlobalAlloc " + std::to_string(bytes) + " flags=" + std::to_string(flags), h);
      return h;
    };
    table_.GlobalReAlloc = [](OsHandle mem, u32 bytes, u32 flags) {
      self_->log("GlobalReAlloc " + std::to_string(bytes) + " flags=" + std::to_string(flags), mem);
      return self_->base_->GlobalReAlloc(mem, bytes, flags);
    };
    table_.GlobalLock = [](OsHandle mem) {
      self_->log("GlobalLock", mem);
      return self_->base_->GlobalLock(mem);
    };
    table_.GlobalUnlock = [](OsHandle mem) {
      self_->log("GlobalUnlock", mem);
      return self_->base_->GlobalUnlock(mem);
    };
    table_.GlobalFree = [](OsHandle mem) {
      self_->log("GlobalFree", mem);
      return self_->base_->GlobalFree(mem);
    };
    g_os = &table_;
  }
  // Restores the saved table, so the recorder's scope decides which calls are seen. Strings
  // declared after the recorder are destroyed before it, and their final unlock and free still
  // pass through the wrapper.
  ~MemoryCalls() { g_os = base_; }
  const std::vector<S>& calls() const { return calls_; }
  // Runs parallel to calls(): entry i is the block that call i worked on. Tests use it to show
  // that a sequence stays on one block or moves to another.
  const std::vector<OsHandle>& handles() const { return handles_; }

 private:
  void log(const S& call, OsHandle h) {
    calls_.push_back(call);
    handles_.push_back(h);
  }
  static MemoryCalls* self_;
  const OsTable* base_;
  OsTable table_;
  std::vector<S> calls_;
  std::vector<OsHandle> handles_;
};
MemoryCalls* MemoryCalls::self_ = nullptr;

// The flags expected on each allocation and reallocation. Zero-initialising matters beyond the log
// text: bytes that a failed file read never fills are expected to be zero.
const S kFlags = "flags=" + std::to_string(OS_GMEM_MOVEABLE | OS_GMEM_ZEROINIT);

// --- storage

TEST(ByteStringStorage, TheProcessWideFailureListsExistEmptyBeforeAnyTest) {
  // These lists are globals, constructed before main, so their constructors have already needed a
  // working memory table. A size of 0 rather than -1 shows that the empty block really exists.
  for (const ByteString* list : {&failedFiles, &failedDirectories, &failedRegistryKeys}) {
    EXPECT_EQ(list->length, 0u);
    EXPECT_EQ(fake::BlockSize(list->handle), 0);
  }
}

TEST(ByteStringStorage, ANewStringAllocatesAZeroBlockAndLocksIt) {
  MemoryCalls memory;
  ByteString s;
  // Even an empty string owns a block. Later resizes can therefore go through reallocation with
  // the same handle and need no special first allocation.
  EXPECT_EQ(memory.calls(), (std::vector<S>{"GlobalAlloc 0 " + kFlags, "GlobalLock"}));
  EXPECT_EQ(memory.handles()[1], s.handle);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(fake::BlockSize(s.handle), 0);
}

TEST(ByteStringStorage, EveryResizeUnlocksReallocatesExactlyAndLocks) {
  ByteString s("abc");
  OsHandle h = s.handle;
  MemoryCalls memory;
  s.appendByte('d');
  s.erase(0, 2);
  s.cStr();
  // The sizes follow the content: 3 + 1 = 4 after appendByte, 4 - 2 = 2 after erase, and 2 + 1 = 3
  // for the terminator that cStr adds. No spare capacity is kept, so each edit costs a full
  // unlock, reallocate and lock.
  EXPECT_EQ(memory.calls(), (std::vector<S>{
                                "GlobalUnlock",
                                "GlobalReAlloc 4 " + kFlags,
                                "GlobalLock",  //
                                "GlobalUnlock",
                                "GlobalReAlloc 2 " + kFlags,
                                "GlobalLock",  //
                                "GlobalUnlock",
                                "GlobalReAlloc 3 " + kFlags,
                                "GlobalLock",
                            }));
  // In the fake, reallocation keeps the handle, so all nine calls must name the block the string
  // started with.
  for (OsHandle used : memory.handles()) EXPECT_EQ(used, h);
}

TEST(ByteStringStorage, ReleaseUnlocksAndFreesOnce) {
  int before = fake::LiveBlocks();
  // Created on the heap so that the test decides when the destructor runs, separately from
  // release().
  ByteString* s = new ByteString("abc");
  OsHandle h = s->handle;
  EXPECT_EQ(fake::LiveBlocks(), before + 1);
  {
    MemoryCalls memory;
    s->release();
    EXPECT_EQ(memory.calls(), (std::vector<S>{"GlobalUnlock", "GlobalFree"}));
    EXPECT_EQ(memory.handles()[1], h);
  }
  // A block size of -1 marks a handle that is no longer live, as opposed to 0 for a live empty
  // block.
  EXPECT_EQ(fake::BlockSize(h), -1);
  EXPECT_EQ(fake::LiveBlocks(), before);
  // A fresh recorder, built after the inner one has restored the table, sees just the destructor's
  // calls. It must see none, since a second free of the same handle would be an error.
  MemoryCalls memory;
  delete s;  // an owner that released already frees nothing more
  EXPECT_TRUE(memory.calls().empty());
  EXPECT_EQ(fake::LiveBlocks(), before);
}

TEST(ByteStringStorage, CopiesOwnTheirBytes) {
  ByteString original;
  fill(original, S("a\0b", 3));
  ByteString copy(original);
  ByteString assigned;
  assigned.assign(original);
  // Both ways of copying are checked alike, the copy constructor and assign. The embedded NUL
  // proves that they copy by length and do not stop where C text would.
  for (ByteString* s : {&copy, &assigned}) {
    EXPECT_NE(s->handle, original.handle);
    EXPECT_NE(s->data, original.data);
    EXPECT_EQ(Text(*s), S("a\0b", 3));
    expectExactBlock(*s, "copy");
    // Writing into each copy, and then reading the original below, catches a shared buffer even if
    // the handles differ.
    s->data[0] = 'X';
  }
  EXPECT_EQ(Text(original), S("a\0b", 3));
}

TEST(ByteStringStorage, CStrAddsOneNulThatTheNextResizeDrops) {
  ByteString s;
  fill(s, S("ab\0c", 4));
  char* p = s.cStr();
  // Reads five bytes by count, because the content has a NUL of its own at index 2 and a C-string
  // comparison would stop there.
  EXPECT_EQ(S(p, 5), S("ab\0c\0", 5));
  EXPECT_EQ(s.length, 4u);
  EXPECT_EQ(fake::BlockSize(s.handle), 5);
  // The block size is 5 before and after this call for different reasons: first four content bytes
  // plus the terminator, then five content bytes. Had the terminator been kept, the block would
  // hold six.
  s.appendByte('x');
  EXPECT_EQ(Text(s), S("ab\0cx", 5));
  EXPECT_EQ(fake::BlockSize(s.handle), 5);
  s.cStr();
  // The preceding cStr grew the block to 6. Start 5 with count 0 is a valid range at the very end,
  // so erase resizes back to 5 without removing a byte.
  s.erase(5, 0);  // a valid range, even of nothing, re-sizes
  EXPECT_EQ(fake::BlockSize(s.handle), 5);

  ByteString empty;
  EXPECT_STREQ(empty.cStr(), "");
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(fake::BlockSize(empty.handle), 1);
}

TEST(ByteStringStorage, ReadingOperationsNeverMoveOrResizeTheString) {
  ByteString s("abcd\r\nef");
  ByteString other("ABCD\r\nEF");
  ByteString out;
  fake::Reset();
  // This call comes before the block count so that the shared result's block is part of the
  // baseline and does not look like a leak at the end.
  s.substring(0, 0);  // the process-wide result exists from the first call on
  int blocks = fake::LiveBlocks();
  OsHandle h = s.handle;
  uint8_t* d = s.data;
  i32 cursor = 0;
  s.find("cd", 0, true);
  s.find("CD", 0, false);
  s.findByte('e', 0);
  s.equals(other, false);
  s.equals("abcd", false);
  s.byteAt(3);
  s.readU32BE(0);
  s.isIndex(2);
  // The two calls walk the whole text: the first yields "abcd" and moves the cursor to 6, the
  // second yields "ef" and moves it to 8. Only the cursor and out change, and out reuses its own
  // block.
  s.nextLine(&cursor, out, false);
  s.nextLine(&cursor, out, true);
  s.saveFile("C:\\out.bin");
  // toUpper does change bytes, but in place, so the handle, the data pointer and the size must
  // still hold.
  s.toUpper();
  EXPECT_EQ(s.handle, h);
  EXPECT_EQ(s.data, d);
  EXPECT_EQ(fake::BlockSize(h), 8);
  EXPECT_EQ(Text(other), "ABCD\r\nEF");  // the folded comparison works on copies
  // Every temporary made inside find and equals is gone again.
  EXPECT_EQ(fake::LiveBlocks(), blocks);
}

// --- building and editing

struct EditCase {
  const char* name;
  S start;
  // Gets a freshly filled string. A second string that an edit needs is built inside the lambda,
  // so its block is gone before the checks run.
  std::function<void(ByteString&)> edit;
  // Compared by length, NULs included. Cases with embedded NULs must therefore give an explicit
  // size, or the expectation would be cut at the first one.
  S expected;
};

TEST(ByteStringEdit, Table) {
  const S abcd = "abcd";
  std::vector<EditCase> cases = {
      {"append NUL-terminated for length 0", "x", [](ByteString& s) { s.append("abc", 0); }, "xabc"},
      {"append default length", "", [](ByteString& s) { s.append("abc"); }, "abc"},
      {"append exact length keeps NULs", "", [](ByteString& s) { s.append("a\0b\0c", 5); }, S("a\0b\0c", 5)},
      {"append part of a text", "", [](ByteString& s) { s.append("abcdef", 2); }, "ab"},
      {"append empty text", "ab", [](ByteString& s) { s.append(""); }, "ab"},
      {"append string with NULs", "<",
       [](ByteString& s) {
         ByteString o;
         fill(o, S("\0z\0", 3));
         s.append(o);
       },
       S("<\0z\0", 4)},
      {"append empty string", "ab",
       [](ByteString& s) {
         ByteString o;
         s.append(o);
       },
       "ab"},
      {"appendByte 0", "a", [](ByteString& s) { s.appendByte(0); }, S("a\0", 2)},
      {"appendByte chain", "", [](ByteString& s) { s.appendByte('x').appendByte(0xFF).append("yz"); }, "x\xFFyz"},
      {"erase(2, 2)", abcd, [](ByteString& s) { s.erase(2, 2); }, "ab"},
      {"erase(0, 1)", abcd, [](ByteString& s) { s.erase(0, 1); }, "bcd"},
      {"erase(1, 2)", abcd, [](ByteString& s) { s.erase(1, 2); }, "ad"},
      {"erase(0, 4)", abcd, [](ByteString& s) { s.erase(0, 4); }, ""},
      {"erase(2, 5) too long", abcd, [](ByteString& s) { s.erase(2, 5); }, abcd},
      {"erase(4, 1) past the end", abcd, [](ByteString& s) { s.erase(4, 1); }, abcd},
      {"erase(4, 0)", abcd, [](ByteString& s) { s.erase(4, 0); }, abcd},
      {"erase wrapping sum", abcd, [](ByteString& s) { s.erase(2, 0xFFFFFFFFu); }, abcd},
      {"erase(0, 0) on empty", "", [](ByteString& s) { s.erase(0, 0); }, ""},
      {"insert at 0", abcd, [](ByteString& s) { s.insert("XY", 0); }, "XYabcd"},
      {"insert at length appends", abcd, [](ByteString& s) { s.insert("XY", 4); }, "abcdXY"},
      {"insert past the end", abcd, [](ByteString& s) { s.insert("XY", 5); }, abcd},
      {"insert with length", abcd, [](ByteString& s) { s.insert("XYZ", 1, 2); }, "aXYbcd"},
      {"insert NULs by length", abcd, [](ByteString& s) { s.insert("\0\0", 2, 2); }, S("ab\0\0cd", 6)},
      {"insert into empty", "", [](ByteString& s) { s.insert("q", 0); }, "q"},
      {"assign text", abcd, [](ByteString& s) { s.assign("xyz"); }, "xyz"},
      {"assign null empties", abcd, [](ByteString& s) { s.assign((const char*)nullptr); }, ""},
      {"assign empty text", abcd, [](ByteString& s) { s.assign(""); }, ""},
      {"assign string", abcd,
       [](ByteString& s) {
         ByteString o;
         fill(o, S("\0\0", 2));
         s.assign(o);
       },
       S("\0\0", 2)},
      {"assign itself", S("a\0c", 3), [](ByteString& s) { s.assign(s); }, S("a\0c", 3)},
      // No locale: three letters outside ASCII fold, 0xE9 and the rest stay.
      {"toUpper", "\x7A\x7B\xE4\xE5\xE9\xF6`a@\xFF\xFE\xC4", [](ByteString& s) { s.toUpper(); },
       "\x5A\x7B\xC4\xC5\xE9\xD6`A@\xFF\xFE\xC4"},
  };
  for (const EditCase& c : cases) {
    ByteString s;
    fill(s, c.start);
    c.edit(s);
    EXPECT_EQ(Text(s), c.expected) << c.name;
    // Rejected edits are checked too: an erase or insert out of range must leave the block as
    // exact as a successful edit does.
    expectExactBlock(s, c.name);
  }
}

TEST(ByteStringEdit, EditsReturnTheStringItself) {
  ByteString s;
  EXPECT_EQ(&s.assign("a"), &s);
  EXPECT_EQ(&s.append("b"), &s);
  EXPECT_EQ(&s.appendByte('c'), &s);
  EXPECT_EQ(&s.insert("d", 0), &s);
  // An out-of-range erase changes nothing but still returns the string, so a chain of calls
  // carries on past it. The text grows as "a", "ab", "abc", "dabc" and is then folded to upper
  // case.
  EXPECT_EQ(&s.erase(9, 9), &s);
  EXPECT_EQ(&s.toUpper(), &s);
  EXPECT_EQ(Text(s), "DABC");
}

// --- searching and reading

TEST(ByteStringSearch, Find) {
  struct Case {
    S hay;
    const char* needle;
    u32 from;
    // True compares bytes as they are; false ignores case for ASCII letters and for the three
    // other letters that toUpper folds.
    bool exact;
    u32 expected;
  } cases[] = {
      {"abcd", "", 0, true, ByteString::kNotFound},
      {"abcd", "cd", 2, true, 2},
      {"abcd", "cd", 3, true, ByteString::kNotFound},
      {"abcd", "CD", 0, true, ByteString::kNotFound},
      {"abcd", "CD", 0, false, 2},
      {"abcd", "a", 4, true, ByteString::kNotFound},
      {"abcd", "a", 0xFFFFFFFFu, true, ByteString::kNotFound},
      {"abcd", "abcde", 0, true, ByteString::kNotFound},
      {"abcd", "abcd", 0, true, 0},
      {"abab", "ab", 1, true, 2},                        // the least position not below from
      {"aaab", "aab", 0, true, 1},                       // after a partial match
      {"abcab", "abc", 1, true, ByteString::kNotFound},  // a partial match at the very end
      {S("a\0bc", 4), "bc", 0, true, 2},                 // NULs in the string are bytes
      {"x\xE5y", "\xC5Y", 0, false, 1},
      {"x\xE5y", "\xC5Y", 0, true, ByteString::kNotFound},
      {"", "a", 0, true, ByteString::kNotFound},
  };
  for (const Case& c : cases) {
    ByteString s;
    fill(s, c.hay);
    // The needle is NUL-terminated text while the searched string has a length, so a NUL can be
    // passed over in the string but cannot be looked for this way. findByte can look for one.
    EXPECT_EQ(s.find(c.needle, c.from, c.exact), c.expected)
        << "'" << c.hay << "' find '" << c.needle << "' from " << c.from << " exact " << c.exact;
  }
}

TEST(ByteStringSearch, FindByteByteAtAndReadU32BE) {
  ByteString s;
  fill(s, S("a\tb\0\t", 5));
  EXPECT_EQ(s.findByte('\t', 0), 1u);
  // The start position itself is included in the search; starting at 2 skips the TAB at index 1
  // and finds the one at index 4.
  EXPECT_EQ(s.findByte('\t', 2), 4u);
  EXPECT_EQ(s.findByte(0, 0), 3u);
  EXPECT_EQ(s.findByte('a', 1), ByteString::kNotFound);
  EXPECT_EQ(s.findByte('a', 5), ByteString::kNotFound);
  EXPECT_EQ(s.findByte('a', 0xFFFFFFFFu), ByteString::kNotFound);
  ByteString noTab("no tab here");
  EXPECT_EQ(noTab.findByte('\t', 0), ByteString::kNotFound);
  // Callers hand a failed search on as a count: the whole text.
  EXPECT_EQ(Text(noTab.substring(0, noTab.findByte('\t', 0))), "no tab here");

  EXPECT_EQ(s.byteAt(0), 'a');
  EXPECT_EQ(s.byteAt(3), 0);
  // 0xFF is the answer for an index outside the string, and also what a stored 0xFF byte gives. A
  // caller that must tell them apart has to test the index first.
  EXPECT_EQ(s.byteAt(5), 0xFF);
  EXPECT_EQ(s.byteAt(0xFFFFFFFFu), 0xFF);

  struct Case {
    S text;
    u32 offset;
    u32 expected;
  } reads[] = {
      {S("\0\0\1\2", 4), 0, 258},
      {S("\0\0\1\2", 4), 1, 0xFFFFFFFFu},
      {S("\0\0\1\2", 4), 0xFFFFFFFEu, 0xFFFFFFFFu},  // offset + 3 wraps
      {"\x12\x34\x56\x78\x9A", 1, 0x3456789Au},
      {"\xFF\xFF\xFF\xFF", 0, 0xFFFFFFFFu},
      {"abc", 0, 0xFFFFFFFFu},
      {"", 0, 0xFFFFFFFFu},
  };
  for (const Case& c : reads) {
    ByteString t;
    fill(t, c.text);
    // The first byte is the most significant: 0, 0, 1, 2 reads as 1 * 256 + 2 = 258. All bits set
    // stands for fewer than four bytes at the offset, yet four stored 0xFF bytes give the same
    // value, as one case shows.
    EXPECT_EQ(t.readU32BE(c.offset), c.expected) << c.text.size() << " bytes, offset " << c.offset;
  }
}

TEST(ByteStringSearch, Equals) {
  struct Case {
    S a, b;
    bool exact, expected;
  } cases[] = {
      {"abc", "ABC", true, false},
      {"abc", "ABC", false, true},
      {"abc", "abcd", true, false},
      {"abc", "abcd", false, false},
      {"", "", true, true},
      {"", "", false, true},
      {S("a\0b", 3), S("a\0b", 3), true, true},
      {S("a\0b", 3), S("a\0c", 3), true, false},
      {"\xE4\xE5\xF6", "\xC4\xC5\xD6", false, true},
      {"\xE9", "\xC9", false, false},  // only three letters outside ASCII fold
  };
  for (const Case& c : cases) {
    ByteString a, b;
    fill(a, c.a);
    fill(b, c.b);
    EXPECT_EQ(a.equals(b, c.exact), c.expected) << "'" << c.a << "' vs '" << c.b << "' exact " << c.exact;
    // Ignoring case must not fold the operands themselves, so both are compared with their
    // starting bytes after the call.
    EXPECT_EQ(Text(a), c.a);
    EXPECT_EQ(Text(b), c.b);
  }
  ByteString abc("abc");
  EXPECT_TRUE(abc.equals("ABC", false));
  EXPECT_FALSE(abc.equals("ABC", true));
  EXPECT_FALSE(abc.equals("ab", false));
  ByteString nul;
  fill(nul, S("abc\0", 4));
  EXPECT_FALSE(nul.equals("abc", true));  // the text ends at its NUL, the string does not
  ByteString empty;
  EXPECT_TRUE(empty.equals("", true));
}

TEST(ByteStringSearch, IsIndex) {
  ByteString s("abcd");
  ByteString empty;
  // The index is signed, as line cursors are. Negative values must be refused before any unsigned
  // comparison, where they would turn into very large numbers.
  EXPECT_FALSE(s.isIndex(-1));
  EXPECT_FALSE(s.isIndex(INT32_MIN));
  EXPECT_TRUE(s.isIndex(0));
  EXPECT_TRUE(s.isIndex(3));
  EXPECT_FALSE(s.isIndex(4));
  EXPECT_FALSE(empty.isIndex(0));
}

TEST(ByteStringSearch, Substring) {
  struct Case {
    u32 start, count;
    S expected;
  } cases[] = {
      {1, 2, "bc"},
      {4, 0, ""},
      {0, 4, "abcd"},
      {2, 5, "abcd"},
      {5, 0, "abcd"},
      {0, 0xFFFFFFFFu, "abcd"},
      {3, 0xFFFFFFFEu, "abcd"},  // the sum wraps
      {0xFFFFFFFFu, 2, "abcd"},
  };
  // A range that does not fit gives the whole string, not an empty one or a shortened tail. For
  // start 3 and count 0xFFFFFFFE the 32-bit sum is 1, which looks as if it fits within 4, so
  // testing the sum alone would accept it.
  ByteString s("abcd");
  for (const Case& c : cases) {
    ByteString& r = s.substring(c.start, c.count);
    EXPECT_EQ(Text(r), c.expected) << "substring(" << c.start << ", " << c.count << ")";
    expectExactBlock(r, "substring");
  }
  // One process-wide result, overwritten by the next call.
  ByteString& first = s.substring(0, 1);
  ByteString& second = s.substring(1, 1);
  EXPECT_EQ(&first, &second);
  // The first reference now reads the second result. A caller that needs two substrings at once
  // has to copy the first before asking for the next.
  EXPECT_EQ(Text(first), "b");
  EXPECT_NE(first.handle, s.handle);
}

// Reads every line as the callers do: test isIndex, then nextLine.
S lineDump(const S& text, bool keepNuls) {
  ByteString s;
  fill(s, text);
  ByteString line;
  S dump;
  i32 cursor = 0;
  while (s.isIndex(cursor)) {
    s.nextLine(&cursor, line, keepNuls);
    // Records the cursor after each line, which shows how much was consumed: "one" followed by CR
    // LF ends at 5, three bytes of text plus two of line ending.
    dump += "[" + Text(line) + "]@" + std::to_string(cursor) + " ";
    EXPECT_EQ(fake::BlockSize(line.handle), (long)line.length);
  }
  EXPECT_EQ(Text(s), text);
  return dump;
}

TEST(ByteStringNextLine, Table) {
  struct Case {
    S text;
    bool keepNuls;
    S expected;
  } cases[] = {
      {"one\r\n\r\ntwo", false, "[one]@5 []@7 [two]@10 "},
      {"one\r\n", false, "[one]@5 "},
      {"\r\n", false, "[]@2 "},
      {"a\r\r\nb", false, "[a\r]@4 [b]@5 "},
      {"a\nb\rc\r", true, "[a\nb\rc\r]@6 "},  // lone CR and LF are ordinary bytes
      {"a\r\n\nb", true, "[a]@3 [\nb]@5 "},
      {S("ab\0c\r\nd", 7), false, "[ab]@6 [d]@7 "},
      {S("ab\0c\r\nd", 7), true, S("[ab\0c]@6 [d]@7 ", 15)},
      {S("x\r\nd\0e", 6), false, S("[x]@3 [d\0e]@6 ", 14)},  // the last line keeps its NULs in both modes
      {S("x\r\nd\0e", 6), true, S("[x]@3 [d\0e]@6 ", 14)},
      {S("\0\r\n", 3), false, "[]@3 "},
      {"", false, ""},
  };
  // In "a\r\r\nb" the CR at index 1 is not followed by LF, so it stays in the line; the pair at 2
  // and 3 ends it and the cursor moves to 4. Text that ends in CR LF yields no extra empty line,
  // because the cursor then equals the length and isIndex stops the loop.
  for (const Case& c : cases) EXPECT_EQ(lineDump(c.text, c.keepNuls), c.expected) << "'" << c.text << "'";
}

TEST(ByteStringNextLine, BadCursorsGiveTheirTextsAsTheLine) {
  ByteString s("one\r\ntwo");
  ByteString out("previous");
  EXPECT_EQ(&s.nextLine(nullptr, out, false), &out);
  EXPECT_EQ(Text(out), "Invalid param");
  struct Case {
    i32 cursor;
  } cases[] = {{8}, {9}, {-1}, {INT32_MIN}};
  // The text is 8 bytes long, so 8 is the first position past the end, exactly where a finished
  // loop leaves its cursor. One more read there replaces the output with the message and does not
  // move the cursor.
  for (const Case& c : cases) {
    i32 cursor = c.cursor;
    out.assign("previous");
    EXPECT_EQ(&s.nextLine(&cursor, out, true), &out);
    EXPECT_EQ(Text(out), "Out of bounds") << c.cursor;
    EXPECT_EQ(cursor, c.cursor);
  }
  // The first line of an empty text, read without the isIndex test.
  ByteString empty;
  i32 cursor = 0;
  empty.nextLine(&cursor, out, false);
  EXPECT_EQ(Text(out), "Out of bounds");
  EXPECT_EQ(cursor, 0);
}

TEST(ByteStringNextLine, StartsAtTheCursorNotAtALineStart) {
  ByteString s("abc\r\ndef");
  ByteString out;
  i32 cursor = 1;
  s.nextLine(&cursor, out, false);
  EXPECT_EQ(Text(out), "bc");
  EXPECT_EQ(cursor, 5);
  cursor = 4;  // the LF of the pair: no pair begins at or after it
  s.nextLine(&cursor, out, true);
  EXPECT_EQ(Text(out), "\ndef");
  EXPECT_EQ(cursor, 8);
}

// --- files

class ByteStringFiles : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  void TearDown() override {
    // Tests here install the instrumentation and do not remove it themselves, and a failed ASSERT
    // leaves a test early. Removing it here keeps an armed failure out of the next test.
    if (instrument::Installed()) instrument::Uninstall();
  }
};

S hundredBytes() {
  S b;
  // The letters repeat every 26 bytes and byte 50 is NUL. Reading 3 bytes at offset 48 gives W, X
  // and NUL, which shows that loading goes by count and does not stop at a NUL.
  for (int i = 0; i < 100; ++i) b.push_back((char)(i == 50 ? 0 : 'A' + i % 26));
  return b;
}

TEST_F(ByteStringFiles, LoadFile) {
  const S data = hundredBytes();
  fake::AddFile("C:\\d\\data.bin", data);
  fake::AddFile("C:\\d\\empty.bin", "");
  struct Case {
    const char* path;
    u32 offset, maxLength;
    int result;
    S expected;  // "old" stays for an unchanged string
  } cases[] = {
      {"C:\\d\\data.bin", 10, 4, 1, data.substr(10, 4)},
      {"C:\\d\\data.bin", 10, 0, 1, data.substr(10)},
      {"C:\\d\\data.bin", 10, 1000, 1, data.substr(10)},
      {"C:\\d\\data.bin", 0, 0, 1, data},
      {"C:\\d\\data.bin", 99, 0, 1, data.substr(99)},
      {"c:\\D\\DATA.BIN", 48, 3, 1, data.substr(48, 3)},
      {"C:\\d\\data.bin", 100, 0, -2, ""},
      {"C:\\d\\data.bin", 5000, 0, -2, ""},
      {"C:\\d\\empty.bin", 0, 0, -2, ""},
      {"C:\\d\\missing.bin", 0, 0, -3, "old"},
      {"C:\\nodir\\missing.bin", 0, 0, -3, "old"},
      {"C:\\d", 0, 0, -3, "old"},
  };
  for (const Case& c : cases) {
    ByteString s("old");
    int blocks = fake::LiveBlocks();
    // A maxLength of 0 means up to the end of the file, and a larger one is cut to what is there.
    // An offset at or past the end gives -2 and empties the string, while a failed open gives -3
    // before the old content is touched.
    EXPECT_EQ(s.loadFile(c.path, c.offset, c.maxLength), c.result) << c.path << " " << c.offset;
    EXPECT_EQ(Text(s), c.expected) << c.path << " " << c.offset;
    expectExactBlock(s, c.path);
    // The string had one block before and must have one after, whether it was replaced, emptied or
    // left alone.
    EXPECT_EQ(fake::LiveBlocks(), blocks);
    EXPECT_EQ(fake::OpenHandles(), 0);
  }
}

TEST_F(ByteStringFiles, LoadFileOpensForSharedReadingAndReplacesTheBlock) {
  fake::AddFile("C:\\f.bin", "12345");
  ByteString s("old");
  OsHandle old = s.handle;
  instrument::StartJournal();
  MemoryCalls memory;
  EXPECT_EQ(s.loadFile("C:\\f.bin", 1, 0), 1);
  EXPECT_EQ(instrument::Described()[0], "CreateFileA \"C:\\f.bin\" access=2147483648 share=1 creation=3");
  // The old block is freed and a new one allocated, unlike an edit, which reallocates. The new
  // size is 4, the five bytes of the file less the offset of 1. A data pointer taken before the
  // load is therefore no longer valid.
  EXPECT_EQ(memory.calls(), (std::vector<S>{"GlobalUnlock", "GlobalFree", "GlobalAlloc 4 " + kFlags, "GlobalLock"}));
  EXPECT_EQ(memory.handles()[1], old);
  EXPECT_EQ(Text(s), "2345");

  // Another reader that shares reading does not stop it; a writer does.
  fake::HoldOpen("C:\\f.bin", OS_FILE_SHARE_READ);
  EXPECT_EQ(s.loadFile("C:\\f.bin", 0, 0), 1);
  fake::ReleaseHolds();
  fake::HoldOpen("C:\\f.bin", 0);
  EXPECT_EQ(s.loadFile("C:\\f.bin", 0, 2), -3);
  // The refused open leaves the result of the previous successful load in place, so the content
  // alone does not reveal the failure.
  EXPECT_EQ(Text(s), "12345");
}

TEST_F(ByteStringFiles, AFailedReadKeepsTheLengthWithAZeroTail) {
  fake::AddFile("C:\\f.bin", "12345");
  ByteString s("old");
  instrument::Install();
  ASSERT_TRUE(instrument::Arm(instrument::kReadFile, 1, OS_ERROR_ACCESS_DENIED));
  // The open and the size check succeed and only the read fails. The block is already allocated at
  // the requested 3 bytes by then, so the length stays 3 over zeroed memory, and callers must go
  // by the result, not the length.
  EXPECT_EQ(s.loadFile("C:\\f.bin", 1, 3), -1);
  EXPECT_EQ(instrument::Armed().fired, 1u);
  EXPECT_EQ(Text(s), S("\0\0\0", 3));
  expectExactBlock(s, "short read");
  EXPECT_EQ(fake::OpenHandles(), 0);
}

TEST_F(ByteStringFiles, SaveFile) {
  fake::AddFile("C:\\d\\long.bin", "a much longer old content");
  fake::AddFile("C:\\d\\ro.bin", "keep", OS_FILE_ATTRIBUTE_READONLY);
  struct Case {
    const char* path;
    S content;
    bool terminated;  // cStr was called before
    int result;
    S onDisk;  // "<none>" when the file does not exist
  } cases[] = {
      {"C:\\d\\new.bin", S("a\0b", 3), false, 1, S("a\0b", 3)},
      {"C:\\d\\long.bin", "short", false, 1, "short"},
      {"C:\\d\\nul.bin", "text", true, 1, "text"},  // the terminator is not written
      {"C:\\d\\empty.bin", "", false, 1, ""},
      {"C:\\d\\empty2.bin", "", true, 1, ""},
      {"C:\\d\\ro.bin", "new", false, -3, "keep"},
      {"C:\\nodir\\x.bin", "new", false, -3, "<none>"},
      {"C:\\d", "new", false, -3, "<none>"},
  };
  for (const Case& c : cases) {
    ByteString s;
    fill(s, c.content);
    // Grows the block by a terminator without changing length. The file must come out the same,
    // which shows that saving writes length bytes and not the block size.
    if (c.terminated) s.cStr();
    EXPECT_EQ(s.saveFile(c.path), c.result) << c.path;
    S disk = fake::Exists(c.path) && !fake::IsDirectory(c.path) ? fake::FileBytes(c.path) : "<none>";
    EXPECT_EQ(disk, c.onDisk) << c.path;
    EXPECT_EQ(Text(s), c.content) << c.path;
    EXPECT_EQ(fake::OpenHandles(), 0);
  }
}

TEST_F(ByteStringFiles, SaveFileSharesNothingAndReportsAShortWrite) {
  fake::AddFile("C:\\f.bin", "old");
  ByteString s("new bytes");
  instrument::StartJournal();
  EXPECT_EQ(s.saveFile("C:\\f.bin"), 1);
  // The values are read and write access, no sharing, and CREATE_ALWAYS, which truncates an
  // existing file. That is why saving a short text over a long one leaves no old tail behind.
  EXPECT_EQ(instrument::Described()[0], "CreateFileA \"C:\\f.bin\" access=3221225472 share=0 creation=2");

  fake::HoldOpen("C:\\f.bin", OS_FILE_SHARE_READ);
  // The holder shares reading but not writing, so the open is refused and nothing is truncated.
  // loadFile succeeds against the same kind of hold.
  EXPECT_EQ(s.saveFile("C:\\f.bin"), -3);
  fake::ReleaseHolds();

  instrument::Install();
  ASSERT_TRUE(instrument::Arm(instrument::kWriteFile, 1, OS_ERROR_ACCESS_DENIED));
  // Here the open succeeded and the write failed, which gives -2 instead of -3. The handle must be
  // closed on this path as well.
  EXPECT_EQ(s.saveFile("C:\\f.bin"), -2);
  EXPECT_EQ(instrument::Armed().fired, 1u);
  EXPECT_EQ(fake::OpenHandles(), 0);
}

}  // namespace
