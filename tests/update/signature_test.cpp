// The release signature is the one thing between a download and the code
// the application runs next: every part of the signature file must count,
// and files made by the real minisign tool must verify exactly as ours do.
#include "update/signature.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/base64.h"
#include "support/support.h"
#include "support/test_signer.h"

namespace harbrine {
namespace {

using testing::SignatureForm;
using testing::SignatureParts;
using testing::TestSigner;

// Bytes of every value, zero bytes included, over several hash blocks.
std::string sample_package() {
  std::string package;
  // 131 is odd, so i * 131 runs through all 256 byte values; i / 7 shifts a pattern that would
  // otherwise repeat every 256 bytes. For i = 7 the sum is 917 + 1 = 918, stored as 150.
  for (int i = 0; i < 70000; ++i) package.push_back(static_cast<char>((i * 131 + i / 7) & 0xff));
  return package;
}

// The signature exists in three layers: parts make the file, and the file makes the setting. A
// later layer that is set replaces the ones before it, so a case changes the layer its fault
// belongs to, and a change to parts has no effect once file or setting is set.
struct Inputs {
  SignatureForm form;
  std::string key;
  std::string package;
  SignatureParts parts;
  std::optional<std::string> file;     // the signature file, when not parts.file()
  std::optional<std::string> setting;  // the signature setting, when not base64(file)

  // An empty setting still counts as set and is passed on as it is; only a missing one falls back
  // to the file.
  Status verify() const {
    return verify_release_signature(
        key, setting.value_or(base64_encode(file.value_or(parts.file()))), package);
  }
};

// Inverting the lowest bit gives a different byte whatever was there. The index must lie inside
// the string.
void flip(std::string& bytes, size_t at) { bytes[at] = static_cast<char>(bytes[at] ^ 0x01); }

// Lines are counted from 0. The file must end in a line feed, as parts.file() does: without one,
// find returns npos, end + 1 wraps to 0 and the loop starts over.
std::string replace_line(const std::string& file, size_t index, const std::string& line) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; start < file.size(); ++i) {
    size_t end = file.find('\n', start);
    out += i == index ? line : file.substr(start, end - start);
    out += '\n';
    start = end + 1;
  }
  return out;
}

// change receives the signer as well as the inputs, because some cases need a fresh signature or a
// key derived from the signer's own. The error text names the check that must refuse, so a refusal
// for another reason does not pass.
struct Case {
  const char* name;
  std::function<void(const TestSigner&, Inputs&)> change;
  const char* error;  // a part of the error text; nullptr when it verifies
};

// The table runs once for each form, and each run has its own fixture and so its own signer_.
class SignatureTable : public ::testing::TestWithParam<SignatureForm> {
 protected:
  TestSigner signer_;
};

TEST_P(SignatureTable, EveryPartOfTheFileCounts) {
  const Case cases[] = {
      {"as signed", [](const TestSigner&, Inputs&) {}, nullptr},
      {"lines ending in CR LF, no final line feed",
       [](const TestSigner&, Inputs& in) {
         std::string file = in.parts.file(), crlf;
         for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         // Drops the last CR LF, two bytes, so that the fourth line ends with the text itself.
         crlf.resize(crlf.size() - 2);
         in.file = crlf;
       },
       nullptr},
      {"an empty package",
       [](const TestSigner& signer, Inputs& in) {
         in.package.clear();
         // The prepared signature covers the sample package, so the empty one needs its own.
         in.parts = signer.sign("", in.form);
       },
       nullptr},
      {"another key",
       [](const TestSigner&, Inputs& in) {
         TestSigner other;
         in.key = other.public_key_setting();
       },
       "was made with key"},
      {"another key with the same key id",
       [](const TestSigner& signer, Inputs& in) {
         TestSigner other;
         // With equal ids the check that refuses the row above has nothing to object to, and only
         // the signature can tell the keys apart.
         other.set_key_id(signer.key_id());
         in.key = other.public_key_setting();
       },
       "does not match the package"},
      {"first byte of the package changed",
       [](const TestSigner&, Inputs& in) { flip(in.package, 0); }, "does not match the package"},
      {"last byte of the package changed",
       [](const TestSigner&, Inputs& in) { flip(in.package, in.package.size() - 1); },
       "does not match the package"},
      {"package one byte longer", [](const TestSigner&, Inputs& in) { in.package.push_back('\0'); },
       "does not match the package"},
      {"signature byte changed",
       [](const TestSigner&, Inputs& in) { flip(in.parts.signature, 17); },
       "does not match the package"},
      {"algorithm tag switched",
       [](const TestSigner&, Inputs& in) {
         // Both tags are known, but Ed signs the package itself and ED its hash. After the switch
         // the signature is checked against the wrong one of the two.
         in.parts.algorithm = in.parts.algorithm == "Ed" ? "ED" : "Ed";
       },
       "does not match the package"},
      {"unknown algorithm tag", [](const TestSigner&, Inputs& in) { in.parts.algorithm = "EE"; },
       "neither Ed nor ED"},
      {"trusted comment changed",
       [](const TestSigner&, Inputs& in) { flip(in.parts.trusted_comment, 3); },
       "trusted comment's signature"},
      {"trusted comment lengthened",
       [](const TestSigner&, Inputs& in) { in.parts.trusted_comment += " "; },
       "trusted comment's signature"},
      {"global signature byte changed",
       [](const TestSigner&, Inputs& in) { flip(in.parts.global_signature, 63); },
       "trusted comment's signature"},
      {"untrusted comment changed",
       [](const TestSigner&, Inputs& in) { in.parts.untrusted_comment = "anything at all"; },
       nullptr},
      {"global signature over the comment alone",
       [](const TestSigner& signer, Inputs& in) {
         // The global signature has to cover the package signature together with the comment. One
         // over the comment alone is genuine but would fit beside any signature by the same key,
         // so it must not count.
         in.parts.global_signature = signer.raw_sign(in.parts.trusted_comment);
       },
       "trusted comment's signature"},
      {"three lines",
       [](const TestSigner&, Inputs& in) {
         std::string file = in.parts.file();
         // The file ends in a line feed, so the search starts one byte before it and finds the end
         // of the third line; + 1 keeps that line feed and drops the fourth line.
         in.file = file.substr(0, file.rfind('\n', file.size() - 2) + 1);
       },
       "3 lines, not 4"},
      {"a fifth line", [](const TestSigner&, Inputs& in) { in.file = in.parts.file() + "extra\n"; },
       "5 lines, not 4"},
      {"no signature", [](const TestSigner&, Inputs& in) { in.setting = ""; },
       "signature is empty"},
      {"no untrusted comment prefix",
       [](const TestSigner&, Inputs& in) {
         // Only the space after the colon is missing: the prefix has to match to its last
         // character.
         in.file = replace_line(in.parts.file(), 0, "untrusted comment:x");
       },
       "first line is not an untrusted comment"},
      {"no trusted comment prefix",
       [](const TestSigner&, Inputs& in) {
         in.file = replace_line(in.parts.file(), 2, "trusted comment " + in.parts.trusted_comment);
       },
       "third line is not a trusted comment"},
      {"signature line not base64",
       [](const TestSigner&, Inputs& in) {
         // The line holds 2 bytes of tag, 8 of key id and 64 of signature: 74 bytes, or 100 base64
         // characters.
         std::string line =
             base64_encode(in.parts.algorithm + in.parts.key_id + in.parts.signature);
         // The character is replaced, not added, so the length stays right and only the alphabet
         // is broken.
         line[10] = '!';
         in.file = replace_line(in.parts.file(), 1, line);
       },
       "signature line is not"},
      {"signature line with a space",
       [](const TestSigner&, Inputs& in) {
         in.file = replace_line(
             in.parts.file(), 1,
             " " + base64_encode(in.parts.algorithm + in.parts.key_id + in.parts.signature));
       },
       "signature line is not"},
      {"signature one byte short",
       [](const TestSigner&, Inputs& in) { in.parts.signature.pop_back(); },
       "signature line is not a base64 signature of 74 bytes"},
      {"global signature one byte long",
       [](const TestSigner&, Inputs& in) { in.parts.global_signature.push_back('\0'); },
       "global signature line is not a base64 signature of 64 bytes"},
      {"padding inside the signature setting",
       [](const TestSigner&, Inputs& in) {
         std::string setting = base64_encode(in.parts.file());
         // Four characters go in, so the length stays a multiple of four and cannot give the fault
         // away; padding is allowed at the end alone.
         in.setting = setting.substr(0, 4) + "====" + setting.substr(4);
       },
       "signature is not base64"},
      {"signature setting too long",
       [](const TestSigner&, Inputs& in) { in.setting = std::string(16 * 1024 + 4, 'A'); },
       "longer than"},
      {"key setting one character short", [](const TestSigner&, Inputs& in) { in.key.pop_back(); },
       "has 151 characters, not 152"},
      {"key setting with a line feed", [](const TestSigner&, Inputs& in) { in.key += "\n"; },
       "has 153 characters, not 152"},
      {"key setting not base64", [](const TestSigner&, Inputs& in) { in.key[20] = '*'; },
       "public key setting is not base64"},
      {"key file of one line",
       [](const TestSigner& signer, Inputs& in) {
         std::string file = signer.public_key_file();
         // Joins the two lines without changing the size: 113 bytes still give 152 characters, so
         // the length check passes and the missing line break has to be noticed.
         file[file.find('\n')] = ' ';
         in.key = base64_encode(file);
       },
       "not an untrusted comment and a key line"},
      {"key of another algorithm",
       [](const TestSigner& signer, Inputs& in) {
         std::string file = signer.public_key_file();
         size_t line = file.find('\n') + 1;
         // 2 + 8 + 32 bytes, the size of a real key, so the setting keeps its 152 characters and
         // the tag is what gets refused.
         std::string key = "Ex" + signer.key_id() + std::string(32, 'k');
         in.key = base64_encode(file.substr(0, line) + base64_encode(key) + "\n");
       },
       "not an Ed25519 key"},
  };
  const std::string package = sample_package();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The values follow the order of the fields in Inputs, with file and setting left unset. Each
    // row starts from a valid signature of its own, so no change carries over to the next row.
    Inputs in{GetParam(), signer_.public_key_setting(),
              package,    signer_.sign(package, GetParam()),
              {},         {}};
    c.change(signer_, in);
    Status status = in.verify();
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << status.error();
    } else {
      // Fatal, because an accepted file has no error text for the next two lines to read; the rows
      // after it are then not run.
      ASSERT_FALSE(status.ok());
      EXPECT_TRUE(status.error().starts_with("verify: ")) << status.error();
      EXPECT_NE(status.error().find(c.error), std::string::npos) << status.error();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothForms, SignatureTable,
                         ::testing::Values(SignatureForm::Legacy, SignatureForm::Prehashed),
                         [](const ::testing::TestParamInfo<SignatureForm>& p) {
                           return p.param == SignatureForm::Legacy ? "Ed" : "ED";
                         });

// The real tool, both ways: its files verify here, ours verify there, and
// it tells the two forms apart as we do.
class MinisignCrossCheck : public ::testing::Test {
 protected:
  // The tool runs inside dir, so the tests can pass bare file names such as key.pub. A run gets at
  // most 30 seconds.
  testing::ChildResult minisign(std::vector<std::string> args) {
    args.insert(args.begin(), "minisign");
    testing::ChildOptions options;
    options.cwd = dir.path();
    return testing::run_child(args, std::chrono::seconds(30), options);
  }

  testing::TempDir dir;
  std::string package = sample_package();
};

TEST_F(MinisignCrossCheck, ItsKeysAndSignaturesVerifyHere) {
  testing::write_file(dir / "package", package);
  // -W makes a key without a password, so neither this call nor the signing below stops to ask for
  // one.
  ASSERT_EQ(minisign({"-G", "-W", "-p", "key.pub", "-s", "key.sec"}).exit_code, 0);
  // The setting is the base64 of the whole key file, comment line included, not of the key line
  // alone.
  std::string key = base64_encode(testing::read_file(dir / "key.pub"));
  ASSERT_EQ(key.size(), 152u);

  struct Signing {
    std::vector<std::string> extra;
    const char* tag;
  };
  // By default the tool signs the hash, -l asks for the legacy form, and -t sets the trusted
  // comment, whose spaces survive because it is a single argument.
  for (const Signing& s : {Signing{{}, "ED"}, Signing{{"-l"}, "Ed"},
                           Signing{{"-t", "release 9.9.9 for linux-x86_64"}, "ED"}}) {
    SCOPED_TRACE(s.tag);
    std::vector<std::string> args{"-S", "-s", "key.sec", "-m", "package", "-x", "package.sig"};
    args.insert(args.end(), s.extra.begin(), s.extra.end());
    testing::ChildResult signed_ = minisign(args);
    ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
    std::string file = testing::read_file(dir / "package.sig");
    // Skips the untrusted comment and takes the start of the signature line. Two base64 characters
    // hold 12 bits: E gives R and the first two bits of the next character, and the upper half of
    // d or D completes it to W or U. The key id does not reach into them.
    std::string line = file.substr(file.find('\n') + 1, 4);
    EXPECT_EQ(line.substr(0, 2),
              std::string_view(s.tag) == "ED" ? "RU" : "RW");  // base64 of the tag

    Status status = verify_release_signature(key, base64_encode(file), package);
    EXPECT_TRUE(status.ok()) << status.error();
    // The change is made in a copy, since the next round verifies the untouched package again.
    std::string changed = package;
    flip(changed, changed.size() / 2);
    EXPECT_FALSE(verify_release_signature(key, base64_encode(file), changed).ok());
  }
}

TEST_F(MinisignCrossCheck, OursVerifyThere) {
  TestSigner signer;
  testing::write_file(dir / "package", package);
  signer.write_public_key(dir / "key.pub");
  ASSERT_EQ(testing::read_file(dir / "key.pub").size(), 113u);

  // -H accepts only the prehashed form, so the legacy signature that verifies without it must be
  // refused with it. That shows the tool reads our tag and does not just accept either form.
  struct Verifying {
    SignatureForm form;
    bool require_prehashed;
    bool verifies;
  };
  for (const Verifying& v : {Verifying{SignatureForm::Prehashed, false, true},
                             Verifying{SignatureForm::Prehashed, true, true},
                             Verifying{SignatureForm::Legacy, false, true},
                             Verifying{SignatureForm::Legacy, true, false}}) {
    SCOPED_TRACE(std::string(v.form == SignatureForm::Legacy ? "Ed" : "ED") +
                 (v.require_prehashed ? " with -H" : ""));
    signer.write_signature(dir / "package.sig", package, v.form);
    std::vector<std::string> args{"-V", "-p", "key.pub", "-m", "package", "-x", "package.sig"};
    if (v.require_prehashed) args.push_back("-H");
    testing::ChildResult result = minisign(args);
    // A refusal must be exit code 1 exactly, so a tool that ended in some other way is not taken
    // for one.
    EXPECT_EQ(result.exit_code, v.verifies ? 0 : 1) << result.out << result.err;
    if (v.verifies) {
      // The exit code alone would not show that the trusted comment was checked as well; this text
      // does.
      EXPECT_NE(result.out.find("comment signature verified"), std::string::npos);
    }
  }

  // A trusted comment changed after signing is refused there too.
  SignatureParts parts = signer.sign(package, SignatureForm::Prehashed);
  // The package and its signature stay intact; only the global signature no longer fits the
  // comment.
  parts.trusted_comment += "!";
  testing::write_file(dir / "package.sig", parts.file());
  EXPECT_NE(minisign({"-V", "-p", "key.pub", "-m", "package", "-x", "package.sig"}).exit_code, 0);
}

}  // namespace
}  // namespace harbrine
