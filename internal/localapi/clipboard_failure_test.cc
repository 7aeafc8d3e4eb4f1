/*
 * Checks that codes survive a round trip through both lookups and that an error is classified by
 * its kind, wherever that kind sits in the cause chain. Both tests run tables of cases and print
 * the failing case's code or name.
 */
#include "internal/localapi/clipboard_failure.h"

#include <gtest/gtest.h>

namespace kivo::api {
namespace {

TEST(ClipboardFailure, EveryCodeReadsBackAsItsFailureAndUnknownCodesAreTarget) {
  // A hand-kept list: a new enumerator is covered only once it is added here as well as to the
  // code table.
  const ClipboardFailure all[] = {ClipboardFailure::kNone,     ClipboardFailure::kUnsupported,
                                  ClipboardFailure::kPermission, ClipboardFailure::kProtected,
                                  ClipboardFailure::kFocus,    ClipboardFailure::kInput,
                                  ClipboardFailure::kPlain,    ClipboardFailure::kClipboard,
                                  ClipboardFailure::kTarget};
  for (ClipboardFailure f : all) {
    EXPECT_EQ(ClipboardFailureOfCode(ClipboardFailureCode(f)), f) << ClipboardFailureCode(f);
  }
  EXPECT_EQ(ClipboardFailureCode(ClipboardFailure::kPlain), "plain");
  EXPECT_EQ(ClipboardFailureCode(ClipboardFailure::kClipboard), "clipboard");
  EXPECT_EQ(ClipboardFailureCode(ClipboardFailure::kNone), "");
  // Near misses show that the match is exact: a capital letter or a trailing space is enough to
  // make a code unknown.
  for (const char* code : {"what", "Plain", "clipboard ", "target"}) {
    EXPECT_EQ(ClipboardFailureOfCode(code), ClipboardFailure::kTarget) << code;
  }
}

TEST(ClipboardFailure, AnErrorsKindNotItsTextNamesTheFailure) {
  struct Case {
    const char* name;
    Error err;
    ClipboardFailure want;
  } cases[] = {
      {"no plain text", Error::Of(kErrNoPlainText), ClipboardFailure::kPlain},
      {"changed, wrapped", Error::Of(kErrClipboardChanged).Wrap("apply"), ClipboardFailure::kClipboard},
      {"changed, as a cause", Error::New("restore").WithCause(Error::Of(kErrClipboardChanged)),
       ClipboardFailure::kClipboard},
      {"the same words without the kind", Error::New("clipboard changed"), ClipboardFailure::kTarget},
      {"anything else", Error::New("target refused"), ClipboardFailure::kTarget},
  };
  for (const Case& c : cases) EXPECT_EQ(ClipboardFailureOf(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace kivo::api
