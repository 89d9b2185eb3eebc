/*
 * Pins down the dialect of config.ini through Config: what parse() accepts, what get() and
 * get_switch() return, and what the errors say. Mistakes come out at two moments. A broken
 * structure fails parse() with the line named, while a bad reference, a missing key or an
 * unreadable file is reported by the lookup that needs the value. The big tables hold one small
 * text per rule; the tests after them cover switches, passwords in messages, odd files on disk and
 * whole numbers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "config/ini.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::config {
namespace {

// One text, one lookup and its expected end. The name becomes part of the test's name, so it must
// be unique in the table and made of letters, digits and underscores.
struct LookupCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  std::optional<std::string> value;  // nullopt: the lookup fails
  const char* error_has = "";        // part of the message when it fails
};

// GoogleTest finds this by the argument's namespace and prints the case's name in its output,
// instead of falling back to a dump of the object's bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class Lookup : public testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, GivesValueOrError) {
  const LookupCase& c = GetParam();
  // Outside the try block on purpose: these texts must all load, even those whose lookup fails, so
  // an error thrown here fails the test.
  const Config config = Config::parse(c.text);
  if (c.value) {
    EXPECT_EQ(config.get(c.section, c.key), *c.value);
  } else {
    try {
      const std::string v = config.get(c.section, c.key);
      ADD_FAILURE() << "expected an error, got '" << v << "'";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_has), std::string::npos) << e.what();
      // Each lookup error also has to name the file, whatever else it says.
      EXPECT_NE(std::string(e.what()).find("config.ini"), std::string::npos) << e.what();
    }
  }
}

// Gives levels + 1 keys, the last without a reference. chain(2) is k0 = <%(k1)s>, k1 = <%(k2)s>,
// k2 = end, and k0 expands to <<end>>, so the brackets count the levels passed.
std::string chain(int levels) {
  // k0 refers to k1 and so on; `levels` values hold a reference.
  std::string text = "[S]\n";
  for (int i = 0; i < levels; ++i) {
    text += "k" + std::to_string(i) + " = <%(k" + std::to_string(i + 1) + ")s>\n";
  }
  text += "k" + std::to_string(levels) + " = end\n";
  return text;
}

// Ten levels, each naming the level below `fan_out` times: fan_out^9 copies of the last value.
std::string bomb(int fan_out, const std::string& last) {
  // Keys k0 to k8 hold the references and k9 the text. That is nine levels of reference, within
  // the ten allowed, so the depth limit does not stop it and the size limit has to. bomb(10,
  // "0123456789") would make 10^9 copies of 10 bytes.
  std::string text = "[S]\n";
  for (int i = 0; i < 9; ++i) {
    text += "k" + std::to_string(i) + " = ";
    for (int j = 0; j < fan_out; ++j) text += "%(k" + std::to_string(i + 1) + ")s";
    text += "\n";
  }
  return text + "k9 = " + last + "\n";
}

// The limits are tested on both sides. Ten levels of reference pass and eleven fail; two halves of
// 2^19 bytes make exactly 2^20 and pass, and one more dot fails. With an empty last value the
// result would have no bytes at all, yet it is refused, so measuring the finished text alone is
// not enough. In a continued value a blank line between its parts is kept, a comment line drops
// out and blank lines at the end are dropped: "a", blank, comment, "b" gives "a\n\nb".
INSTANTIATE_TEST_SUITE_P(
    Dialect, Lookup,
    testing::Values(
        LookupCase{"equals", "[MQTT]\nbroker = 10.0.0.2\n", "MQTT", "broker", "10.0.0.2"},
        LookupCase{"colon", "[MQTT]\nbroker: host\n", "MQTT", "broker", "host"},
        LookupCase{"first_delimiter_wins", "[MQTT]\nbroker:=x=y\n", "MQTT", "broker", "=x=y"},
        LookupCase{"crlf", "[MQTT]\r\nbroker = a\r\nuser = b\r\n", "MQTT", "user", "b"},
        LookupCase{"cr_only", "[MQTT]\rbroker = a\ruser = b\r", "MQTT", "user", "b"},
        LookupCase{"blanks_trimmed", "  [MQTT]  \n\t broker \t=\t host \t\n", "MQTT", "broker",
                   "host"},
        LookupCase{"key_in_capitals", "[MQTT]\nBROKER = h\n", "MQTT", "broker", "h"},
        LookupCase{"lookup_in_capitals", "[MQTT]\nbroker = h\n", "MQTT", "Broker", "h"},
        LookupCase{"section_mixed_case", "[Mqtt]\nbroker = h\n", "MQTT", "broker", std::nullopt,
                   "section [MQTT] is missing"},
        LookupCase{"section_with_blanks", "[ MQTT ]\nbroker = h\n", "MQTT", "broker", std::nullopt,
                   "section [MQTT] is missing"},
        LookupCase{"text_after_header", "[MQTT] ; note\nbroker = h\n", "MQTT", "broker", "h"},
        LookupCase{"name_ends_at_first_bracket", "[MQTT]x]\nbroker = h\n", "MQTT", "broker", "h"},
        LookupCase{"password_with_delimiters", "[MQTT]\npass = a=b:c#d;e\n", "MQTT", "pass",
                   "a=b:c#d;e"},
        LookupCase{"no_trailing_comments", "[MQTT]\nuser = me # admin\n", "MQTT", "user",
                   "me # admin"},
        LookupCase{"comment_lines", "# top\n; top\n[MQTT]\n  # note\nuser = me\n", "MQTT", "user",
                   "me"},
        LookupCase{"empty_value", "[MQTT]\nuser =\n", "MQTT", "user", ""},
        LookupCase{"double_percent", "[MQTT]\npass = se%%cret%%\n", "MQTT", "pass", "se%cret%"},
        LookupCase{"single_percent_at_end", "[MQTT]\npass = secret%\n", "MQTT", "pass",
                   std::nullopt, "key 'pass'"},
        LookupCase{"percent_before_letter", "[MQTT]\npass = se%cret\n", "MQTT", "pass",
                   std::nullopt, "line 2"},
        LookupCase{"reference", "[MQTT]\nuser = bob\npass = %(user)s-1\n", "MQTT", "pass", "bob-1"},
        LookupCase{"reference_in_capitals", "[MQTT]\nuser = bob\npass = %(USER)s\n", "MQTT", "pass",
                   "bob"},
        LookupCase{"reference_to_default", "[DEFAULT]\nhome = h\n[MQTT]\nbroker = %(home)s.lan\n",
                   "MQTT", "broker", "h.lan"},
        LookupCase{"nested_value_substituted", "[S]\na = %(b)s\nb = x%%y%(c)s\nc = z\n", "S", "a",
                   "x%yz"},
        LookupCase{"missing_reference", "[S]\na = %(nope)s\n", "S", "a", std::nullopt,
                   "key 'nope'"},
        LookupCase{"empty_reference", "[S]\na = %()s\n", "S", "a", std::nullopt, "'%'"},
        LookupCase{"self_reference", "[S]\na = %(a)s\n", "S", "a", std::nullopt, "nest"},
        LookupCase{"ten_levels", chain(10), "S", "k0", "<<<<<<<<<<end>>>>>>>>>>"},
        LookupCase{"eleven_levels", chain(11), "S", "k0", std::nullopt, "10 levels"},
        // Gigabytes, and billions of references to nothing: both refused at once.
        LookupCase{"expands_to_gigabytes", bomb(10, "0123456789"), "S", "k0", std::nullopt,
                   "section [S], key 'k0': %(...)s references expand to more than 1 MiB"},
        LookupCase{"expands_to_nothing_many_times", bomb(10, ""), "S", "k0", std::nullopt,
                   "expand to more than 1 MiB"},
        LookupCase{"one_mib_exactly",
                   "[S]\na = %(b)s%(b)s\nb = " + std::string(1u << 19, 'x') + "\n", "S", "a",
                   std::string(1u << 20, 'x')},
        LookupCase{"one_byte_more",
                   "[S]\na = %(b)s%(b)s.\nb = " + std::string(1u << 19, 'x') + "\n", "S", "a",
                   std::nullopt, "1 MiB"},
        LookupCase{"default_supplies_key", "[DEFAULT]\nport = 1883\n[MQTT]\nbroker = b\n", "MQTT",
                   "port", "1883"},
        LookupCase{"section_beats_default", "[DEFAULT]\nport = 1\n[MQTT]\nport = 2\n", "MQTT",
                   "port", "2"},
        LookupCase{"default_is_no_section", "[DEFAULT]\nbroker = b\nport = 1\n", "MQTT", "broker",
                   std::nullopt, "section [MQTT] is missing"},
        LookupCase{"default_reopened", "[DEFAULT]\na = 1\n[S]\n[DEFAULT]\nb = 2\n", "S", "b", "2"},
        LookupCase{"missing_key", "[MQTT]\nbroker = b\n", "MQTT", "user", std::nullopt,
                   "key 'user' is missing"},
        LookupCase{"continuation", "[MQTT]\nbroker = first\n  second\n", "MQTT", "broker",
                   "first\nsecond"},
        LookupCase{"continuation_across_blank_and_comment",
                   "[S]\nk = a\n\n  # c\n\tb\n\n\nnext = 1\n", "S", "k", "a\n\nb"},
        LookupCase{"trailing_blank_lines_dropped", "[S]\nk = a\n  b\n\n\n", "S", "k", "a\nb"},
        LookupCase{"indented_header_continues", "[S]\nk = a\n  [T]\n", "S", "k", "a\n[T]"},
        LookupCase{"same_indent_is_new_entry", "[S]\n  k = a\n  j = b\n", "S", "k", "a"},
        LookupCase{"byte_order_mark", "\xEF\xBB\xBF[MQTT]\nbroker = b\n", "MQTT", "broker", "b"},
        LookupCase{"unicode_blanks_trimmed", "[S]\nk =\xC2\xA0v\xE3\x80\x80\n", "S", "k", "v"},
        LookupCase{"utf8_value", "[S]\nk = caf\xC3\xA9\n", "S", "k", "caf\xC3\xA9"}),
    [](const testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

// A text that must not load at all, so there is no section or key to look up.
struct LoadErrorCase {
  const char* name;
  std::string text;
  const char* error_has;
};

void PrintTo(const LoadErrorCase& c, std::ostream* os) { *os << c.name; }

class LoadError : public testing::TestWithParam<LoadErrorCase> {};

// The error has to come from parse() itself, before anything is looked up, and its message must
// begin with the file and line so that the user can find the place.
TEST_P(LoadError, FailsWholeLoadNamingTheLine) {
  const LoadErrorCase& c = GetParam();
  try {
    Config::parse(c.text);
    ADD_FAILURE() << "the load should fail";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find(c.error_has), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("config.ini, line ", 0), 0u) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dialect, LoadError,
    testing::Values(LoadErrorCase{"duplicate_section", "[MQTT]\na = 1\n[S]\n[MQTT]\n", "line 4"},
                    LoadErrorCase{"duplicate_key_any_case", "[MQTT]\nbroker = a\nBroker = b\n",
                                  "key 'broker' appears twice"},
                    LoadErrorCase{"duplicate_key_in_reopened_default",
                                  "[DEFAULT]\na = 1\n[DEFAULT]\nA = 2\n", "line 4"},
                    LoadErrorCase{"entry_before_section", "broker = a\n[MQTT]\n", "line 1"},
                    LoadErrorCase{"no_delimiter", "[MQTT]\nbroker\n", "line 2"},
                    LoadErrorCase{"empty_key", "[MQTT]\n = value\n", "without a key"},
                    LoadErrorCase{"empty_brackets", "[]\n", "line 1"},
                    LoadErrorCase{"invalid_utf8", "[MQTT]\nuser = ok\npass = \xFF\xFE\n", "line 3"},
                    LoadErrorCase{"nul_bytes", std::string(64, '\0'), "line 1"}),
    [](const testing::TestParamInfo<LoadErrorCase>& info) { return std::string(info.param.name); });

TEST(Switch, BooleanWordsInAnyCaseAfterEitherDelimiter) {
  const Config c =
      Config::parse("[S]\na = 1\nb: YES\nc = True\nd = oN\ne = 0\nf: No\ng = FALSE\nh = Off\n");
  for (const char* key : {"a", "b", "c", "d"}) EXPECT_TRUE(c.get_switch("S", key)) << key;
  for (const char* key : {"e", "f", "g", "h"}) EXPECT_FALSE(c.get_switch("S", key)) << key;
}

// A key left out means off, but a key that is written with an unusable value is taken as a
// mistake. ref expands to 2 and is refused like two, so the check applies to the value after
// substitution.
TEST(Switch, AbsentKeyIsOffButEmptyOrOtherWordsAreErrors) {
  const Config c = Config::parse("[STATS]\nempty =\ntwo = 2\nword = enabled\nref = %(two)s\n");
  EXPECT_FALSE(c.get_switch("STATS", "docker_total_ram"));
  for (const char* key : {"empty", "two", "word", "ref"}) {
    EXPECT_THROW(c.get_switch("STATS", key), ConfigError) << key;
  }
  try {
    c.get_switch("STATS", "two");
  } catch (const ConfigError& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("line 3"), std::string::npos) << m;
    EXPECT_NE(m.find("[STATS]"), std::string::npos) << m;
    EXPECT_NE(m.find("'2'"), std::string::npos) << m;
    EXPECT_NE(m.find("yes"), std::string::npos) << m;
  }
}

// An absent key reads as off only inside a section that exists. Without the section, get_switch()
// throws instead of silently turning the reading off.
TEST(Switch, MissingSectionIsAnError) {
  const Config c = Config::parse("[USAGE]\ncpu = on\n");
  EXPECT_THROW(c.get_switch("STATS", "docker_total_ram"), ConfigError);
}

// The raw text %(all)s is no switch word, so this passes only if the reference, which reaches into
// [DEFAULT], is resolved before the word is judged.
TEST(Switch, ValueIsSubstitutedFirst) {
  const Config c = Config::parse("[DEFAULT]\nall = on\n[USAGE]\ncpu = %(all)s\n");
  EXPECT_TRUE(c.get_switch("USAGE", "cpu"));
}

// Each text breaks the rules for % in another way: at the end, before a letter, and as a reference
// to a key that does not exist. In the last one the reference's name is itself part of the
// password, so the message may not quote it, although the table above expects the name 'nope' to
// be quoted for an ordinary key.
TEST(Secrets, PasswordNeverAppearsInAMessage) {
  for (const char* text : {"[MQTT]\npass = hunter2%\n", "[MQTT]\npass = hunter2%x\n",
                           "[MQTT]\npass = hunter2%(hunter3)s\n"}) {
    try {
      Config::parse(text).get("MQTT", "pass");
      ADD_FAILURE() << text;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter"), std::string::npos) << e.what();
    }
  }
}

TEST(Load, MissingFileGivesEmptyConfigurationWhoseLookupSaysWhy) {
  test::TempDir dir;
  // load() stands outside the try block, so it must not throw for a missing file; the reason is
  // kept and given by the first lookup.
  const Config c = Config::load(dir.path() / "config.ini");
  try {
    c.get("MQTT", "broker");
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("was not found"), std::string::npos) << e.what();
  }
}

TEST(Load, DirectoryInPlaceOfTheFile) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "config.ini");
  // As with a missing file, loading succeeds and the lookup carries the reason, here a different
  // one so that the user is not told that the path is absent.
  const Config c = Config::load(dir.path() / "config.ini");
  try {
    c.get("MQTT", "broker");
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("is a directory"), std::string::npos) << e.what();
  }
}

TEST(Load, OddFilesFailFastWithAClearMessage) {
  test::TempDir dir;
  const auto path = dir.path() / "config.ini";
  // Loads and looks up in one step and returns the message, so the checks below hold whether
  // load() or get() throws. "no error" contains none of the expected texts, so a lookup that
  // succeeds fails them.
  const auto lookup_error = [&] {
    try {
      Config::load(path).get("MQTT", "broker");
    } catch (const ConfigError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // Opening a pipe for reading normally waits for a writer, so a loader that did not look at the
  // file type first would hang here instead of failing.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // nothing will ever write to it
  EXPECT_NE(lookup_error().find("is not a regular file"), std::string::npos);
  // The pipe has to go before the next write, which would otherwise open the pipe and wait for a
  // reader.
  std::filesystem::remove(path);

  dir.write("config.ini", "");
  EXPECT_NE(lookup_error().find("section [MQTT] is missing"), std::string::npos);
  dir.write("config.ini", std::string(100 << 20, '\0'));
  EXPECT_NE(lookup_error().find("at most 1 MiB"), std::string::npos) << lookup_error();
  dir.write("config.ini", std::string(4096, '\0'));
  EXPECT_NE(lookup_error().find("line 1"), std::string::npos) << lookup_error();
  // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
  // the \x7f escape.
  const char binary[] =
      "\x7f"
      "ELF\x02\x01\x01\0\0\0\xff\xfe";
  // The length is passed because the bytes contain NULs, at which a plain conversion would stop;
  // the -1 leaves out the literal's own terminator.
  dir.write("config.ini", std::string(binary, sizeof binary - 1));
  EXPECT_NE(lookup_error().find("not valid UTF-8"), std::string::npos) << lookup_error();
}

// Goes through a real file with CRLF line ends; a carriage return left on the value would make the
// comparison fail.
TEST(Load, ReadsTheFile) {
  test::TempDir dir;
  dir.write("config.ini", "[MQTT]\r\nbroker = b\r\n");
  EXPECT_EQ(Config::load(dir.path() / "config.ini").get("MQTT", "broker"), "b");
}

// A sign may lead, zeros in front do not change the base, and a single underscore may stand
// between two digits: 1_883 is 1883, but 1__883, _1 and 1_ are refused. A number too large for
// long long gives nullopt instead of a clipped value.
TEST(WholeNumber, Forms) {
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"1883", 1883},           {"+1883", 1883},       {"-5", -5},
      {"01883", 1883},          {"1_883", 1883},       {"0", 0},
      {"1__883", std::nullopt}, {"_1", std::nullopt},  {"1_", std::nullopt},
      {"", std::nullopt},       {"+", std::nullopt},   {"18 83", std::nullopt},
      {"0x10", std::nullopt},   {"1.0", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_whole_number(text), expected) << text;
}

}  // namespace
}  // namespace ombrin::config
