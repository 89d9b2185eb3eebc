/*
 * Fetches a UPS's figures from apcupsd or upsd over a connection that is held between reads, and
 * turns them into a fixed set of readings. A caller may send the query ahead with request() and
 * collect it with read(), or call read() alone, which then sends it itself. The two meet in sent_:
 * unset means nothing is under way, an empty string that an answer is due, and a text why the
 * attempt failed. Bytes gather in buffer_ until an answer is whole, then the parsers make a map of
 * figures from it, which ups_readings() translates. EnergyMeter stands apart and sums watts over
 * time.
 */
#include "readings/ups/ups.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "readings/connection.hpp"
#include "readings/http.hpp"
#include "readings/text.hpp"

namespace ombrin::readings {
namespace {

using Clock = std::chrono::steady_clock;

// The words are views into `text`, so the characters behind it must outlive the result.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view w = next_field(text); !w.empty(); w = next_field(text)) out.push_back(w);
  return out;
}

// Compares whole words, so a short flag such as OL is not found inside a longer one.
bool has_word(const std::vector<std::string_view>& w, std::string_view word) {
  for (const std::string_view x : w) {
    if (x == word) return true;
  }
  return false;
}

// A missing key and a value that does not begin with a number give the same nullopt, and so an
// absent reading.
std::optional<double> figure(const UpsFigures& figures, std::string_view key) {
  const auto it = figures.find(key);
  if (it == figures.end()) return std::nullopt;
  return leading_number(it->second);
}

// The finite check also covers values computed here, such as a power from load and nominal power.
Reading of_optional(std::optional<double> v) {
  return v && std::isfinite(*v) ? Reading::of(round_one_decimal(*v)) : Reading::absent();
}

Reading on_off(bool on) { return Reading::text(on ? "ON" : "OFF"); }

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_apcupsd_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Splits at the first colon only, so a value may hold more of them: `KEY : 10:15:00` gives `KEY`
  // and `10:15:00`. An empty value is kept, an empty key is not.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view key = trim(line.substr(0, colon));
  if (key.empty()) return std::nullopt;
  return std::make_pair(std::string(key), std::string(trim(line.substr(colon + 1))));
}

// Figures come back only once the END line is reached; a text that stops earlier or strays from
// the form fails as a whole, with `error` set. An empty `only` keeps every variable.
std::optional<UpsFigures> parse_nut_list(std::string_view text, std::string_view ups,
                                         std::string& error,
                                         std::span<const std::string_view> only) {
  // Each line is its words and the UPS's name: "BEGIN LIST VAR <ups>", "VAR <ups> <name>
  // "<value>"".
  const auto begins = [&ups](std::string_view& line, std::string_view word) {
    // The name is matched as a prefix, so the caller must check what is left. With `ups` as the
    // name, `VAR ups2 ...` passes here but leaves `2 ...`, which fails the test for a blank.
    if (!line.starts_with(word) || line.substr(word.size()).substr(0, ups.size()) != ups) {
      return false;
    }
    line.remove_prefix(word.size() + ups.size());
    return true;
  };
  UpsFigures figures;
  bool begun = false;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Looked for before and inside the list. The line is handed on without its line break, since
    // read_nut() compares it with exact error names.
    if (line.starts_with("ERR ")) {
      error = std::string(line);
      return std::nullopt;
    }
    if (!begun) {
      if (!begins(line, "BEGIN LIST VAR ") || !line.empty()) break;
      begun = true;
      continue;
    }
    // Works on a copy because a match shortens the view, and the tests below still need the whole
    // line.
    if (std::string_view end = line; begins(end, "END LIST VAR ") && end.empty()) return figures;
    if (!begins(line, "VAR ") || !line.starts_with(' ')) break;
    line.remove_prefix(1);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) break;
    const std::string_view name = line.substr(0, blank);
    std::string_view quoted = line.substr(blank + 1);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') break;
    // Comes after the checks of form, so a malformed line fails the list even when its variable is
    // not wanted.
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    quoted = quoted.substr(1, quoted.size() - 2);
    std::string value;
    value.reserve(quoted.size());
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      // A backslash is dropped and the character after it taken as it is: `a\"b` becomes `a"b`. A
      // backslash at the very end stays.
      if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
      value += quoted[i];
    }
    figures.insert_or_assign(std::string(name), std::move(value));
  }
  error = "upsd's answer to LIST VAR " + std::string(ups) + " is not a list of variables";
  return std::nullopt;
}

// Only the first field counts, so a unit after a blank is dropped: `230.0 Volts` gives 230.
std::optional<double> leading_number(std::string_view value) { return to_real(next_field(value)); }

Readings ups_readings(UpsDaemon daemon, const UpsFigures& figures) {
  Readings out;
  // Its eight, and the energy the caller adds.
  out.values.reserve(9);
  const bool apc = daemon == UpsDaemon::apcupsd;
  const auto it = figures.find(apc ? "STATUS" : "ups.status");
  const std::vector<std::string_view> status =
      it == figures.end() ? std::vector<std::string_view>{} : words(it->second);
  // For upsd a lost UPS arrives as an error line instead, which read_nut() turns into ups_lost.
  const bool lost = apc ? has_word(status, "COMMLOST") || has_word(status, "SLAVEDOWN") : false;
  const bool on_battery = has_word(status, apc ? "ONBATT" : "OB");
  const bool low = has_word(status, apc ? "LOWBATT" : "LB");
  const bool online = has_word(status, apc ? "ONLINE" : "OL");
  // upsd's WAIT: its driver has not given the UPS's state yet.
  const bool waiting = !apc && has_word(status, "WAIT") && !online && !on_battery && !low;
  // Returns before any figure is looked at, so numbers that still stand beside a lost status are
  // not reported.
  if (lost || waiting) return ups_offline();
  Reading state;
  // Low is tested first because it usually comes together with the battery flag: `OB LB` gives
  // low-battery here, while ups_on_battery is still ON.
  if (low) {
    state = Reading::text("low-battery");
  } else if (on_battery) {
    state = Reading::text("on-battery");
  } else if (online) {
    state = Reading::text("online");
  } else {
    // A status with words in it can only come from a found entry, so `it` is valid where its text
    // is quoted.
    state = Reading::absent(status.empty()
                                ? "the UPS gave no status"
                                : "the UPS's status '" + it->second + "' is none of those known");
  }
  out.values.emplace_back("ups_status", state);
  out.values.emplace_back("ups_on_battery",
                          state.present() ? on_off(on_battery) : Reading::absent());
  bool replace = has_word(status, apc ? "REPLACEBATT" : "RB");
  if (apc) {
    // The battery's own state can ask for a replacement even when the status flag is not set.
    if (const auto b = figures.find("BATTSTAT"); b != figures.end()) {
      replace = replace || trim(b->second).starts_with("Replace");
    }
  }
  out.values.emplace_back("ups_replace_battery",
                          status.empty() ? Reading::absent() : on_off(replace));
  const std::optional<double> load = figure(figures, apc ? "LOADPCT" : "ups.load");
  out.values.emplace_back("ups_battery",
                          of_optional(figure(figures, apc ? "BCHARGE" : "battery.charge")));
  std::optional<double> runtime = figure(figures, apc ? "TIMELEFT" : "battery.runtime");
  // apcupsd gives minutes and upsd seconds; the reading is in minutes, so 1830 from upsd becomes
  // 30.5.
  if (runtime && !apc) *runtime /= 60.0;
  out.values.emplace_back("ups_runtime", of_optional(runtime));
  out.values.emplace_back("ups_load", of_optional(load));
  // A measured power is preferred where upsd gives one. Otherwise it is worked out from the load
  // in percent and the nominal watts: 25 % of 600 W is 150 W. With either missing it stays absent.
  std::optional<double> power;
  if (apc) {
    if (const auto nominal = figure(figures, "NOMPOWER"); nominal && load) {
      power = *load * *nominal / 100.0;
    }
  } else if (const auto real = figure(figures, "ups.realpower")) {
    power = real;
  } else if (const auto nominal = figure(figures, "ups.realpower.nominal"); nominal && load) {
    power = *load * *nominal / 100.0;
  }
  out.values.emplace_back("ups_power", of_optional(power));
  out.values.emplace_back("ups_input_voltage",
                          of_optional(figure(figures, apc ? "LINEV" : "input.voltage")));
  return out;
}

// Gives the same names in the same order as ups_readings(), so a reading added there belongs here
// too.
Readings ups_offline() {
  Readings out;
  out.values.emplace_back("ups_status", Reading::text("offline"));
  for (const char* name : {"ups_on_battery", "ups_replace_battery", "ups_battery", "ups_runtime",
                           "ups_load", "ups_power", "ups_input_voltage"}) {
    out.values.emplace_back(name, Reading::absent());
  }
  return out;
}

Reading EnergyMeter::add(std::optional<double> watts, double now_seconds) {
  if (!watts || !std::isfinite(*watts) || *watts < 0) {
    // Forgetting the last sample keeps a gap from being bridged: the time without a valid power
    // adds nothing, and the next valid sample only starts a new stretch. The total so far is still
    // returned.
    last_.reset();
  } else {
    if (last_ && now_seconds > last_->second) {
      const double hours = (now_seconds - last_->second) / 3600.0;
      // Takes the mean of the two samples over the time between them: 100 W, then 200 W an hour
      // later, adds 0.15 kWh. A time that has not moved forward skips this step but still replaces
      // the last sample.
      kwh_ += (last_->first + *watts) / 2.0 * hours / 1000.0;
    }
    last_ = std::make_pair(*watts, now_seconds);
  }
  // Only the returned value is rounded. kwh_ keeps the full sum, as one step can be smaller than
  // 0.001: 100 W over 10 s is about 0.00028 kWh.
  return Reading::of(std::round(kwh_ * 1000.0) / 1000.0);
}

// The explicit length 8 is needed because the apcupsd request begins with a zero byte, at which a
// plain C string would end. Both request_ and answer_end_ are built from settings_, which must
// therefore be declared before them.
UpsClient::UpsClient(UpsSettings settings)
    : settings_(std::move(settings)),
      // apcupsd: each message is its length in two bytes, high first, then the bytes.
      request_(settings_.daemon == UpsDaemon::apcupsd ? std::string("\0\6status", 8)
                                                      : "LIST VAR " + settings_.name + "\n"),
      answer_end_("END LIST VAR " + settings_.name + "\n") {}

UpsClient::~UpsClient() { close(); }

std::string UpsClient::shown() const {
  return std::string(settings_.daemon == UpsDaemon::apcupsd ? "apcupsd" : "upsd") + " at " +
         settings_.host + ":" + std::to_string(settings_.port);
}

// The buffer goes with the connection, since leftover bytes would be read as the start of the next
// connection's answer. sent_ is left alone, so request() can store its error after closing.
void UpsClient::close() {
  conn_.reset();
  buffer_.clear();
}

namespace {

// Appends what arrives to `buffer`; false at the end of the stream or on failure, with `error`.
bool receive(Connection& conn, std::string& buffer, std::string& error) {
  std::array<char, 4096> chunk;
  const ssize_t n = conn.read_some(chunk, error);
  if (n < 0) return false;
  if (n == 0) {
    error = "the daemon closed the connection";
    return false;
  }
  buffer.append(chunk.data(), static_cast<std::size_t>(n));
  // Bounds the memory a daemon can take up by never ending its answer. The test follows the
  // append, so the buffer may pass the limit by up to one chunk before the read fails.
  if (buffer.size() > largest_ups_answer) {
    error = "an answer larger than any UPS gives";
    return false;
  }
  return true;
}

}  // namespace

// The deadline stays with the connection and so also covers the login and the exchange that
// follows. On failure conn_ may still be set, and the caller has to close().
bool UpsClient::connect(Clock::time_point deadline, std::string& error) {
  conn_ = std::make_unique<Connection>(deadline, "no answer within the limit");
  HttpEndpoint where;
  where.host = settings_.host;
  where.port = std::to_string(settings_.port);
  // A name is looked up by the resolver, which takes no deadline: write an address in `host`
  // where the lookup could hang.
  if (!conn_->open(where, error)) return false;
  if (settings_.daemon == UpsDaemon::nut && !settings_.user.empty()) {
    // upsd answers each with OK or ERR.
    for (const std::string& line :
         {"USERNAME " + settings_.user + "\n", "PASSWORD " + settings_.password + "\n"}) {
      if (!conn_->write_all(line, error)) return false;
      while (buffer_.find('\n') == std::string::npos) {
        if (!receive(*conn_, buffer_, error)) return false;
      }
      const std::string answer = buffer_.substr(0, buffer_.find('\n'));
      // Removes just the answered line; the next pass must not find the OK of the user name and
      // take it for that of the password.
      buffer_.erase(0, answer.size() + 1);
      if (answer != "OK") {
        error = "the login was refused (" + answer + "): check [UPS] user and pass";
        return false;
      }
    }
  }
  return true;
}

void UpsClient::request() {
  // An answer never taken (the read that was to take it never came) would be taken for the next
  // one's: begin afresh.
  if (sent_ && sent_->empty()) close();
  sent_.reset();
  const auto deadline = Clock::now() + settings_.limit;
  // Remembers whether the connection is an old one, because by the time read() runs conn_ is set
  // in either case.
  held_ = conn_ != nullptr;
  std::string error;
  if (held_) {
    conn_->set_deadline(deadline);
  } else if (!connect(deadline, error)) {
    // Kept for read(), which does not wait on the daemon a second time.
    close();
    sent_ = std::move(error);
    return;
  }
  if (!conn_->write_all(request_, error)) {
    // read() begins afresh.
    close();
    // With sent_ unset and no connection, read() connects and sends the request itself.
    return;
  }
  sent_ = std::string();
}

// Runs in up to two attempts. The second is made only when a connection from an earlier read
// fails; a failure on a new one is reported at once.
UpsAnswer UpsClient::read() {
  const auto deadline = Clock::now() + settings_.limit;
  UpsAnswer answer;
  bool held = conn_ != nullptr;
  if (sent_) {
    // The request went ahead: its answer is taken with a limit of its own.
    std::string failed = std::move(*sent_);
    sent_.reset();
    if (!failed.empty()) {
      answer.error = shown() + ": " + failed;
      return answer;
    }
    held = held_;
    conn_->set_deadline(deadline);
    answer = take_answer();
  } else {
    // The deadline still set on a held connection belongs to an earlier use and must be renewed.
    if (held) conn_->set_deadline(deadline);
    if (!held && !connect(deadline, answer.error)) {
      close();
      answer.error = shown() + ": " + answer.error;
      return answer;
    }
    answer = exchange();
  }
  // A connection held since the last read may have been closed by the daemon meanwhile (it
  // restarted, or it closes idle clients): once more on a new one.
  if (!answer.error.empty() && held && !answer.figures) {
    // Also drops any part of an answer already buffered. The second attempt shares the deadline of
    // the first, so it does not lengthen the wait.
    close();
    std::string error;
    if (connect(deadline, error)) {
      answer = exchange();
    } else {
      answer.error = error;
    }
  }
  if (!answer.error.empty()) {
    // After an error it is not known where in the stream the next answer would begin, so the next
    // call starts on a new connection. A lost UPS sets no error and keeps the connection.
    close();
    answer.error = shown() + ": " + answer.error;
  }
  return answer;
}

// Expects an open connection whose deadline is already set.
UpsAnswer UpsClient::exchange() {
  UpsAnswer answer;
  if (!conn_->write_all(request_, answer.error)) return answer;
  return take_answer();
}

UpsAnswer UpsClient::take_answer() {
  return settings_.daemon == UpsDaemon::apcupsd ? read_apcupsd() : read_nut();
}

UpsAnswer UpsClient::read_apcupsd() {
  UpsAnswer answer;
  // Each message is its length in two bytes, high first, then the bytes; the report ends with an
  // empty message.
  UpsFigures figures;
  // One receive may bring part of a message or several at once, so each step waits for the bytes
  // it needs and removes just what it used.
  for (;;) {
    while (buffer_.size() < 2) {
      if (!receive(*conn_, buffer_, answer.error)) return answer;
    }
    // The casts keep a byte above 127 from turning negative where char is signed. Bytes 1 and 44
    // give 256 + 44 = 300.
    const std::size_t length =
        (static_cast<unsigned char>(buffer_[0]) << 8) | static_cast<unsigned char>(buffer_[1]);
    if (length == 0) {
      buffer_.erase(0, 2);
      break;
    }
    while (buffer_.size() < 2 + length) {
      if (!receive(*conn_, buffer_, answer.error)) return answer;
    }
    // The parser copies key and value out of the buffer, so the message can be erased afterwards.
    // A line without a colon is skipped.
    if (const auto kv = parse_apcupsd_line(std::string_view(buffer_).substr(2, length))) {
      figures[kv->first] = kv->second;
    }
    buffer_.erase(0, 2 + length);
  }
  if (figures.empty()) {
    answer.error = "the status report holds no figure";
    return answer;
  }
  answer.figures = std::move(figures);
  return answer;
}

UpsAnswer UpsClient::read_nut() {
  UpsAnswer answer;
  const std::string& end = answer_end_;
  for (;;) {
    // The answer is whole when it ends its list, or with upsd's error line.
    const std::size_t done = buffer_.find(end);
    const std::size_t first_line = buffer_.find('\n');
    // A first line that neither begins the list nor is upsd's error: no upsd is speaking.
    const std::string_view first = std::string_view(buffer_).substr(0, first_line);
    const bool foreign =
        first_line != std::string::npos && !buffer_.starts_with("ERR ") &&
        !(first.starts_with("BEGIN LIST VAR ") &&
          first.substr(std::string_view("BEGIN LIST VAR ").size()) == settings_.name);
    // Without the test for a foreign first line, the loop would wait until the deadline for an end
    // that does not come.
    if (done != std::string::npos || foreign ||
        (buffer_.starts_with("ERR ") && first_line != std::string::npos)) {
      // Takes the list through its END line, or else just the first line. A foreign line goes to
      // the parser too, which then supplies the error.
      const std::size_t size =
          done != std::string::npos ? done + end.size() : buffer_.find('\n') + 1;
      std::string error;
      answer.figures = parse_nut_list(std::string_view(buffer_).substr(0, size), settings_.name,
                                      error, nut_figures_read);
      // Erased whether or not it parsed, so that the next answer begins at the front of the
      // buffer.
      buffer_.erase(0, size);
      if (!answer.figures) {
        // The driver has lost its UPS, or upsd its driver: the UPS is offline.
        if (error == "ERR DATA-STALE" || error == "ERR DRIVER-NOT-CONNECTED") {
          // No error is set, because upsd itself answered properly: read() then neither tries
          // again nor closes the connection.
          answer.ups_lost = true;
          return answer;
        }
        answer.error = error == "ERR UNKNOWN-UPS"
                           ? "upsd knows no UPS named '" + settings_.name +
                                 "' (ERR UNKNOWN-UPS): write its name from upsd's ups.conf in "
                                 "[UPS] name"
                           : error;
      }
      return answer;
    }
    if (!receive(*conn_, buffer_, answer.error)) return answer;
  }
}

}  // namespace ombrin::readings
