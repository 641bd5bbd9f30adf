/*
 * Checks how error events are filled, cut and turned into display text, and how the installer
 * exception classes are caught. The text tests build an event through the Event helper, pass it to
 * ComposeErrorText and compare the whole string, so a changed space or newline fails them. The
 * type number selects the layout, while the two fixed-size buffers supply the message and the
 * detail. The invariant tests get their event by catching it as a thrown SErrorEvent instead, and
 * the last test feeds captured exceptions through an ordered list of catch clauses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "errors.h"

namespace zyr {
namespace {

// The message is passed as an argument to "%s" and not as the format itself, so a percent sign in
// a test text would be copied and not read as a conversion.
SErrorEvent Event(int32_t nType, const char* pszMessage, const char* pszDetail) {
  SErrorEvent e = MakeErrorEvent(nType, "%s", pszMessage);
  SetErrorDetail(e, pszDetail);
  return e;
}

// The layouts differ in where the detail goes: ERROR_IO puts it in brackets before the message,
// the others that show it use a second line. Disk full and grown sector size ignore both texts and
// end without a newline. A type without a layout, such as 0 or -1, gives an empty string.
TEST(ComposeErrorText, EveryTypeComposesItsText) {
  struct {
    int32_t nType;
    const char* pszExpected;
  } const cases[] = {
      {ERROR_IO, "IO ERROR [file.bin]: msg\n"},
      {ERROR_P4K, "P4K ERROR: msg\n[file.bin]\n"},
      {ERROR_JSON, "JSON ERROR [file.bin]: msg\n"},
      {4, "P4K ERROR: msg\n[file.bin]\n"},
      {5, "P4K ERROR: msg\n[file.bin]\n"},
      {6, "P4K ERROR: msg\n[file.bin]\n"},
      {ERROR_DECOMPRESSION, "P4K ERROR: msg\n[file.bin]\n"},
      {ERROR_CORRUPT_MANIFEST, "CORRUPT MANIFEST: msg\n[file.bin]\n"},
      {ERROR_NETWORK, "NETWORK FATAL ERROR: msg\n[file.bin]\n"},
      {ERROR_NETWORK_401, "NETWORK FATAL ERROR: msg\n[file.bin]\n"},
      {ERROR_NETWORK_403, "NETWORK FATAL ERROR: msg\n[file.bin]\n"},
      {ERROR_NETWORK_404, "NETWORK FATAL ERROR: msg\n[file.bin]\n"},
      {13, "NETWORK FATAL ERROR: msg\n[file.bin]\n"},
      {ERROR_FILE_IN_USE, "FILE IN USE: msg\n[file.bin]\n"},
      {ERROR_DELETE_APPROVAL, ""},
      {ERROR_DISK_FULL, "DISK IS FULL"},
      {ERROR_NO_SECTOR_SIZE, ""},
      {ERROR_SECTOR_SIZE_GROWN,
       "SECTOR SIZE GROWN: the volume's sector size is larger than the archive's alignment"},
      {ERROR_INVARIANT, "INTERNAL ERROR: msg\n[file.bin]\n"},  // not the check's own layout
      {0, ""},
      {19, ""},
      {21, ""},
      {-1, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ComposeErrorText(Event(c.nType, "msg", "file.bin")), c.pszExpected)
        << "type " << c.nType;
}

TEST(ComposeErrorText, IoWithEmptyDetailKeepsTheBracketsAndOthersAddNoLine) {
  EXPECT_EQ(ComposeErrorText(Event(ERROR_IO, "CreateFile failed", "")),
            "IO ERROR []: CreateFile failed\n");
  EXPECT_EQ(ComposeErrorText(Event(ERROR_DECOMPRESSION, "inflate failed", "")),
            "P4K ERROR: inflate failed\n");
  // With no detail line to add, this layout ends without a newline, unlike the P4K one above.
  EXPECT_EQ(ComposeErrorText(Event(ERROR_INVARIANT, "x", "")), "INTERNAL ERROR: x");
}

TEST(ErrorEvent, TextsAreCutTo2046Characters) {
  const std::string sLong(5000, 'x');
  SErrorEvent e = Event(ERROR_P4K, sLong.c_str(), sLong.c_str());
  // Both inputs are 5000 characters long, so 2954 are dropped from each, without an error.
  EXPECT_EQ(strlen(e.szMessage), 2046u);
  EXPECT_EQ(strlen(e.szDetail), 2046u);
  EXPECT_EQ(ComposeErrorText(e), "P4K ERROR: " + std::string(2046, 'x') + "\n[" +
                                    std::string(2046, 'x') + "]\n");

  const std::string sExact(2046, 'y');
  EXPECT_EQ(std::string(Event(ERROR_P4K, sExact.c_str(), "").szMessage), sExact);
}

TEST(ComposeErrorText, ABoundKeepsThatMuchOfTheMessageAndOfTheDetailAndSplitsNoCharacter) {
  const std::string sMessage(300, 'm'), sDetail(300, 'd');
  // The bound applies to message and detail separately and not to the total: 255 characters of
  // each survive, plus the fixed words around them.
  EXPECT_EQ(ComposeErrorText(Event(ERROR_IO, sMessage.c_str(), sDetail.c_str()), 255),
            "IO ERROR [" + std::string(255, 'd') + "]: " + std::string(255, 'm') + "\n");
  // "\xC3\xA9" (e acute) takes bytes 254 and 255: the cut at 255 would split it.
  const std::string sAccent = std::string(254, 'a') + "\xC3\xA9" + "b";
  // The cut moves back from 255 to 254, so both bytes of the accent go, and the "b" after it.
  EXPECT_EQ(ComposeErrorText(Event(ERROR_P4K, sAccent.c_str(), ""), 255),
            "P4K ERROR: " + std::string(254, 'a') + "\n");
  // Here 253 letters plus the two-byte accent make exactly 255, so nothing is cut.
  const std::string sFits = std::string(253, 'a') + "\xC3\xA9";
  EXPECT_EQ(ComposeErrorText(Event(ERROR_P4K, sFits.c_str(), ""), 255), "P4K ERROR: " + sFits + "\n");
  EXPECT_EQ(ComposeErrorText(Event(ERROR_NETWORK, "short", ""), 255), "NETWORK FATAL ERROR: short\n");
}

TEST(ErrorEvent, ClearResetsTypeAndTexts) {
  SErrorEvent e = Event(ERROR_IO, "m", "d");
  ClearErrorEvent(e);
  EXPECT_EQ(e.nType, 0);
  EXPECT_STREQ(e.szMessage, "");
  EXPECT_STREQ(e.szDetail, "");
}

TEST(ErrorEvent, ComposeStopsAtTheBufferEndWhenTheNulIsMissing) {
  SErrorEvent e;
  e.nType = ERROR_IO;
  // Filling the whole array leaves no terminator, so only the array size can stop the read.
  memset(e.szMessage, 'm', sizeof e.szMessage);
  memset(e.szDetail, 'd', sizeof e.szDetail);
  const std::string s = ComposeErrorText(e);
  // The literal counts the fixed characters of the layout; both buffers are then expected in full.
  EXPECT_EQ(s.size(), strlen("IO ERROR []: \n") + 2 * kErrorTextSize);
}

TEST(Invariant, ThrowsTypeTwentyWithTheFourFieldsAndNoDetail) {
  try {
    ThrowInvariant("ReadData", "zyr_data_patcher\\src\\CZyrPakFile", 42, "Offset is not aligned");
    FAIL() << "no throw";
  } catch (const SErrorEvent& e) {
    EXPECT_EQ(e.nType, ERROR_INVARIANT);
    // This line layout is also what ComposeErrorText takes the function name and description from
    // below, so the two must change together.
    EXPECT_STREQ(e.szMessage,
                 "Error in function: ReadData\nFile: zyr_data_patcher\\src\\CZyrPakFile\n"
                 "Line: 42\nDesc: Offset is not aligned");
    EXPECT_STREQ(e.szDetail, "");
    // Script sees the function and the description, never the source path or line.
    EXPECT_EQ(ComposeErrorText(e), "INTERNAL ERROR in ReadData: Offset is not aligned");
  }
}

TEST(Invariant, CheckMacroNamesTheCallingFunctionAndPassesWhenTrue) {
  // The macro sits in a lambda, so the function name it reports is operator().
  auto fnCheck = [](bool b) { ZYR_CHECK_INVARIANT(b, "Unit", "must hold"); };
  EXPECT_NO_THROW(fnCheck(true));
  try {
    fnCheck(false);
    FAIL() << "no throw";
  } catch (const SErrorEvent& e) {
    // The search stops at "Line: " because the number after it shifts whenever this source is
    // edited.
    EXPECT_NE(std::string(e.szMessage).find("Error in function: operator()\nFile: Unit\nLine: "),
              std::string::npos)
        << e.szMessage;
    EXPECT_NE(std::string(e.szMessage).find("\nDesc: must hold"), std::string::npos);
  }
}

// Which handler a catch site that orders its clauses correctly picks for each exception.
const char* Classify(const std::exception_ptr& p) {
  // The first matching clause wins, so the specific classes must stand before installer_exception.
  // Placed after it, the disk clause would never be reached.
  try {
    std::rethrow_exception(p);
  } catch (const installer_cancelation_exception&) {
    return "cancel";
  } catch (const disk_is_full_exception&) {
    return "disk";
  } catch (const installer_exception&) {
    return "installer";
  } catch (...) {
    return "other";
  }
}

TEST(Exceptions, DerivedClassesAreInstallerExceptionsAndKeepTheirMessage) {
  EXPECT_STREQ(Classify(std::make_exception_ptr(installer_cancelation_exception("open_p4k canceled"))),
               "cancel");
  EXPECT_STREQ(Classify(std::make_exception_ptr(disk_is_full_exception("DISK IS FULL"))), "disk");
  EXPECT_STREQ(Classify(std::make_exception_ptr(installer_exception("x"))), "installer");
  // std::bad_alloc does not come from installer_exception, so only the catch-all clause takes it.
  EXPECT_STREQ(Classify(std::make_exception_ptr(std::bad_alloc())), "other");
  try {
    throw disk_is_full_exception("DISK IS FULL");
  } catch (const installer_exception& e) {
    EXPECT_STREQ(e.what(), "DISK IS FULL");
  }
  static_assert(std::is_base_of<std::runtime_error, installer_exception>::value, "");
}

}  // namespace
}  // namespace zyr
