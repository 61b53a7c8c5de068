/*
 * Reads command-line arguments and environment variables into typed variables, after the manner of
 * Go's flag package. Each flag joins a name to a Value that parses text into the variable it
 * points at; formal_ holds the defined flags and actual_ those given a value. ParseOne takes one
 * step through args_, and Parse and ParseAll loop over it but answer failures differently. The
 * free functions work on one shared set from CommandLine. Flags are defined first, then the
 * command line is parsed, then SetFlagsFromEnv fills in what was left unset.
 */
#include "utils/flag/flags.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <set>
#include <stdexcept>

#include "platform/gotext/duration.h"
#include "platform/gotext/strconv.h"

// POSIX leaves this declaration to the program, and it must stand outside the namespaces to name
// the C library's variable.
extern char** environ;

namespace kopa::utils::flag {
namespace {

// Standard output without stdio buffering, so that lines keep their order with
// other writers of the descriptor.
void WriteStdout(std::string_view text) {
  // write may take only part of the text, so the loop drops what was written and sends the rest;
  // an interrupted call is repeated, and any other failure gives up silently.
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A reader's failure: the value it produced is stored all the same.
template <class T>
bool IsRangeError(const Result<T>& r) {
  return !r.ok() && r.error().Is(gotext::ErrRange());
}

// Picks the limit to store for a number out of range: a leading minus means the lower one.
bool NegativeText(std::string_view s) { return !s.empty() && s[0] == '-'; }

// Being a boolFlag lets ParseOne accept the bare flag as true. Text that does not parse stores
// false and returns the error.
class boolValue final : public Getter, public boolFlag, public zeroValuer {
 public:
  explicit boolValue(bool* p) : p_(p) {}
  Error Set(const std::string& text) override {
    Result<bool> r = gotext::ParseBool(text);
    *p_ = r.ok() && *r;
    return r.error();
  }
  std::string String() const override { return gotext::FormatBool(*p_); }
  std::any Get() const override { return *p_; }
  bool IsBoolFlag() const override { return true; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

// intValue and int64Value: Go's int is 64 bits wide.
template <int kTag>
class signedValue final : public Getter, public zeroValuer {
 public:
  explicit signedValue(int64_t* p) : p_(p) {}
  // Out of range text stores the nearest limit and still returns the error: "9223372036854775808",
  // one past the largest value, stores 9223372036854775807. Text that is no number stores 0.
  Error Set(const std::string& text) override {
    Result<int64_t> r = gotext::ParseInt(text, 0, 64);
    if (r.ok()) {
      *p_ = *r;
    } else if (IsRangeError(r)) {
      *p_ = NegativeText(text) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    } else {
      *p_ = 0;
    }
    return r.error();
  }
  std::string String() const override { return gotext::FormatInt(*p_); }
  std::any Get() const override { return *p_; }
  std::string ZeroString() const override { return "0"; }

 private:
  int64_t* p_;
};
using intValue = signedValue<0>;
using int64Value = signedValue<1>;

// The tag has no use in the body; it makes uintValue and uint64Value distinct types. A number too
// large stores the maximum, and any other failure stores 0.
template <int kTag>
class unsignedValue final : public Getter, public zeroValuer {
 public:
  explicit unsignedValue(uint64_t* p) : p_(p) {}
  Error Set(const std::string& text) override {
    Result<uint64_t> r = gotext::ParseUint(text, 0, 64);
    *p_ = r.ok() ? *r : IsRangeError(r) ? std::numeric_limits<uint64_t>::max() : 0;
    return r.error();
  }
  std::string String() const override { return gotext::FormatUint(*p_); }
  std::any Get() const override { return *p_; }
  std::string ZeroString() const override { return "0"; }

 private:
  uint64_t* p_;
};
using uintValue = unsignedValue<0>;
using uint64Value = unsignedValue<1>;

// Takes any text as it stands, the empty one included, so Set cannot fail.
class stringValue final : public Getter, public zeroValuer {
 public:
  explicit stringValue(std::string* p) : p_(p) {}
  Error Set(const std::string& text) override {
    *p_ = text;
    return Error();
  }
  std::string String() const override { return *p_; }
  std::any Get() const override { return *p_; }
  std::string ZeroString() const override { return ""; }

 private:
  std::string* p_;
};

// A number out of range stores infinity with the sign of the text, and other unreadable text
// stores 0; the error is returned in both cases.
class float64Value final : public Getter, public zeroValuer {
 public:
  explicit float64Value(double* p) : p_(p) {}
  Error Set(const std::string& text) override {
    Result<double> r = gotext::ParseFloat(text, 64);
    if (r.ok()) {
      *p_ = *r;
    } else if (IsRangeError(r)) {
      *p_ = NegativeText(text) ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    } else {
      *p_ = 0;
    }
    return r.error();
  }
  std::string String() const override { return gotext::FormatFloat(*p_, 'g', -1, 64); }
  std::any Get() const override { return *p_; }
  std::string ZeroString() const override { return "0"; }

 private:
  double* p_;
};

// Unlike the number kinds, a failure of any sort stores zero here, with no limit value for
// durations out of range.
class durationValue final : public Getter, public zeroValuer {
 public:
  explicit durationValue(std::chrono::nanoseconds* p) : p_(p) {}
  Error Set(const std::string& text) override {
    Result<std::chrono::nanoseconds> r = gotext::ParseDuration(text);
    *p_ = r.ok() ? *r : std::chrono::nanoseconds(0);
    return r.error();
  }
  std::string String() const override { return gotext::FormatDuration(*p_); }
  std::any Get() const override { return *p_; }
  std::string ZeroString() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

// Gives one part more than there are separators, empty parts included: "a,,b" becomes "a", "" and
// "b", and empty text becomes a single empty part.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Strips spaces from both ends; tabs and line breaks stay.
std::string TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// Go's isZeroValue: the default equals the text of a zero value of the kind,
// or is one of the texts that read as zero anyway.
bool IsZeroValue(const Flag& flag, const std::string& value) {
  // A Value that is no zeroValuer gives null here and falls through to the fixed texts. The cast
  // matters for durations, whose zero text "0s" is not among those.
  if (auto* z = dynamic_cast<const zeroValuer*>(flag.Value); z != nullptr && value == z->ZeroString()) return true;
  return value == "false" || value.empty() || value == "0";
}

// The text searched for must not be empty, or the search would find it at the same place forever.
// Replaced text is not searched again.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// glibc's variable holds the name as the program was called, path included, while getprogname
// gives the last path component.
std::string ProcessName() {
#if defined(__GLIBC__)
  return program_invocation_name;
#else
  return getprogname();
#endif
}

}  // namespace

// One shared value stands for a request for help, so callers can tell it from a real parse
// failure.
const Error& ErrHelp() {
  static const Error err = NewError("flag: help requested");
  return err;
}

// Overwrites the caller's list with the default. Blanks around the parts are trimmed here but not
// in Set: the default "a, b" gives "a" and "b", while Set gives "a" and " b".
StringList::StringList(std::vector<std::string>* p, std::string_view default_text) : p_(p) {
  p_->clear();
  if (!default_text.empty()) {
    for (const std::string& part : Split(default_text, ',')) p_->push_back(TrimBlanks(part));
  }
}

// Each call replaces the list, so a repeated flag keeps its last value. Empty text is handled
// apart because Split would turn it into a list of one empty string.
Error StringList::Set(const std::string& text) {
  if (text.empty()) {
    p_->clear();
  } else {
    *p_ = Split(text, ',');
  }
  return Error();
}

std::string StringList::String() const { return Join(*p_, ","); }

FlagSet::FlagSet(std::string name, flag::ErrorHandling mode) : name_(std::move(name)), error_handling_(mode) {}

// Changes the name and the failure mode; flags already defined stay.
void FlagSet::Init(std::string name, flag::ErrorHandling mode) {
  name_ = std::move(name);
  error_handling_ = mode;
}

// The default shown in the help is the Value's text at this moment, so the variable must hold its
// default before this call. The set keeps the bare pointer, and the Value must live as long as the
// set uses it. Defining a name twice is a programming error and throws.
void FlagSet::Var(Value* value, const std::string& name, const std::string& usage) {
  Flag flag{name, usage, value, value->String()};
  if (formal_.contains(name)) {
    std::string message = name_.empty() ? "flag redefined: " + name : name_ + " flag redefined: " + name;
    Output() << message << '\n';
    throw std::logic_error(message);
  }
  formal_.emplace(name, std::move(flag));
}

// Makes a variable that belongs to the set, for flags defined without one of the caller's. The set
// holds both the variable and its Value, so the returned pointer is good while the set lives.
template <class Kind, class T>
T* FlagSet::Own(const std::string& name, T value, const std::string& usage) {
  auto variable = std::make_shared<T>(std::move(value));
  owned_variables_.push_back(variable);
  owned_values_.push_back(std::make_unique<Kind>(variable.get()));
  Var(owned_values_.back().get(), name, usage);
  return variable.get();
}

// Defines two methods per kind: one binds the caller's variable, which must outlive its use by the
// set, the other a variable made by Own. The default is assigned before Var because Var records it
// as text.
#define KOPA_FLAG_VAR(Method, Kind, T)                                                         \
  void FlagSet::Method##Var(T* p, const std::string& name, T value, const std::string& usage) { \
    *p = value;                                                                                 \
    owned_values_.push_back(std::make_unique<Kind>(p));                                         \
    Var(owned_values_.back().get(), name, usage);                                               \
  }                                                                                             \
  T* FlagSet::Method(const std::string& name, T value, const std::string& usage) {              \
    return Own<Kind>(name, value, usage);                                                       \
  }
KOPA_FLAG_VAR(Bool, boolValue, bool)
KOPA_FLAG_VAR(Int, intValue, int64_t)
KOPA_FLAG_VAR(Int64, int64Value, int64_t)
KOPA_FLAG_VAR(Uint, uintValue, uint64_t)
KOPA_FLAG_VAR(Uint64, uint64Value, uint64_t)
KOPA_FLAG_VAR(Float64, float64Value, double)
KOPA_FLAG_VAR(Duration, durationValue, std::chrono::nanoseconds)
#undef KOPA_FLAG_VAR

void FlagSet::StringVar(std::string* p, const std::string& name, const std::string& value, const std::string& usage) {
  *p = value;
  owned_values_.push_back(std::make_unique<stringValue>(p));
  Var(owned_values_.back().get(), name, usage);
}

// Written out, like StringVar, because the string default is passed by reference and so does not
// fit the macro's signature.
std::string* FlagSet::String(const std::string& name, const std::string& value, const std::string& usage) {
  return Own<stringValue>(name, value, usage);
}

void FlagSet::StringListVar(std::vector<std::string>* p, const std::string& name, const std::string& value,
                            const std::string& usage) {
  owned_values_.push_back(std::make_unique<StringList>(p, value));
  Var(owned_values_.back().get(), name, usage);
}

// Indexes what the parser left in args_, such as the words after "--"; an index out of range gives
// an empty string.
std::string FlagSet::Arg(int i) const {
  if (i < 0 || i >= NArg()) return "";
  return args_[static_cast<size_t>(i)];
}

// Gives null for an undefined name; otherwise the pointer leads into the set's own table.
const Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// A failed Set leaves the flag out of actual_, yet the bound variable may have changed, since the
// number kinds store a value on failure too.
Error FlagSet::Set(const std::string& name, const std::string& value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return NewError("no such flag -" + name);
  if (Error err = it->second.Value->Set(value); !err.ok()) return err;
  actual_[name] = &it->second;
  return Error();
}

// Covers just the flags given a value, by Parse, ParseAll or Set; VisitAll covers every defined
// one.
void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

std::ostream& FlagSet::Output() const { return output_ != nullptr ? *output_ : std::cerr; }

// A word in backquotes names the argument and loses its quotes: "write to `file`" gives "file" and
// "write to file". Without a closed pair the usage stays as it is and the name follows from the
// kind of Value. Kinds not listed, such as StringList, get "(value) ", and booleans get none
// because they need no argument.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.Usage;
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string word = usage.substr(open + 1, close - open - 1);
      return {word, usage.substr(0, open) + word + usage.substr(close + 1)};
    }
  }
  const Value* v = flag.Value;
  std::string word = "(value) ";
  if (dynamic_cast<const boolFlag*>(v) != nullptr) {
    word = "";
  } else if (dynamic_cast<const durationValue*>(v) != nullptr) {
    word = "(duration) ";
  } else if (dynamic_cast<const float64Value*>(v) != nullptr) {
    word = "(float) ";
  } else if (dynamic_cast<const intValue*>(v) != nullptr || dynamic_cast<const int64Value*>(v) != nullptr) {
    word = "(int) ";
  } else if (dynamic_cast<const stringValue*>(v) != nullptr) {
    word = "(string) ";
  } else if (dynamic_cast<const uintValue*>(v) != nullptr || dynamic_cast<const uint64Value*>(v) != nullptr) {
    word = "(uint) ";
  }
  return {word, usage};
}

void FlagSet::PrintDefaults() const {
  VisitAll([this](const Flag& flag) {
    // For an int flag named port the line is "\n-port" with 6 characters, then a blank and "(int)
    // " make 13, and the padding adds 27 to reach 40.
    std::string line = "\n-" + flag.Name;
    auto [word, usage] = UnquoteUsage(flag);
    if (!word.empty()) line += " " + word;
    // The help text starts in the fortieth column, counting the leading line feed.
    if (line.size() < 40) line.append(40 - line.size(), ' ');
    // Further lines of a help text are indented to set them off from the flag names.
    line += ReplaceAll(usage, "\n", "\n    \t");
    if (!IsZeroValue(flag, flag.DefValue)) line += " (default: \"" + flag.DefValue + "\")";
    Output() << line << '\n';
  });
  WriteStdout("\n");
}

void FlagSet::DefaultUsage() const {
  Output() << (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

// A Usage function set by the caller replaces the default text entirely.
void FlagSet::RunUsage() const {
  if (Usage) {
    Usage();
  } else {
    DefaultUsage();
  }
}

// Prints the failure and the usage at once, so a caller that drops the returned error has still
// shown it to the user.
Error FlagSet::Failf(std::string message) {
  Output() << message << '\n';
  RunUsage();
  return NewError(std::move(message));
}

// Takes one step. True means go on; false with err unset means the arguments have ended or "--"
// was met; false with err set means a failure or a request for help. Words after "--" stay in
// args_.
bool FlagSet::ParseOne(Error& err) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // Plain words, a lone "-" and empty arguments are put aside and parsing goes on, so flags may
  // follow them. unknown_ and unknown_is_flag_ grow together and share their indexes.
  if (s.size() < 2 || s[0] != '-') {
    unknown_.push_back(s);
    unknown_is_flag_.push_back(false);
    args_.erase(args_.begin());
    return true;
  }
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses names such as those in "---x" and "-=5". The argument is still in args_ at this
  // return, which ParseAll relies on to notice the case.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Failf("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first equals sign, so "--env=a=b" gives the name "env" and the value "a=b".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the set has no flag of that name, so a program can define its own help or
    // h.
    if (name == "help" || name == "h") {
      RunUsage();
      err = ErrHelp();
      return false;
    }
    // Whether an undefined flag takes a value cannot be known, so the next argument is left alone:
    // "-x 5" records "x" as a flag and then "5" as a plain word.
    unknown_.push_back(name);
    unknown_is_flag_.push_back(true);
    return true;
  }
  Flag& flag = it->second;
  auto* bf = dynamic_cast<const boolFlag*>(flag.Value);
  // A boolean takes a value only after an equals sign: "-v false" sets v to true and leaves
  // "false" as a plain word.
  if (bf != nullptr && bf->IsBoolFlag()) {
    if (has_value) {
      if (Error e = flag.Value->Set(value); !e.ok()) {
        err = Failf("invalid boolean value " + gotext::Quote(value) + " for -" + name + ": " + e.Message());
        return false;
      }
    } else if (Error e = flag.Value->Set("true"); !e.ok()) {
      err = Failf("invalid boolean flag " + name + ": " + e.Message());
      return false;
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" gives n the value "-5".
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    // "-n=" does not end up here: it has a value, an empty one, and the Value decides whether to
    // accept it.
    if (!has_value) {
      err = Failf("flag needs an argument: -" + name);
      return false;
    }
    if (Error e = flag.Value->Set(value); !e.ok()) {
      err = Failf("invalid value " + gotext::Quote(value) + " for flag -" + name + ": " + e.Message());
      return false;
    }
  }
  // Marked after the Value accepted the text. The pointer leads into formal_, so its entries must
  // keep their addresses.
  actual_[name] = &flag;
  return true;
}

// Stops at the first failure and acts on it by error_handling_. What an earlier parse put aside is
// cleared, but actual_ and the variables keep their values.
Error FlagSet::Parse(const std::vector<std::string>& arguments) {
  parsed_ = true;
  unknown_.clear();
  unknown_is_flag_.clear();
  args_ = arguments;
  while (true) {
    Error err;
    if (ParseOne(err)) continue;
    if (err.ok()) return Error();
    switch (error_handling_) {
      case ContinueOnError:
        return err;
      case ExitOnError:
        // _exit does not flush stdio buffers, so this is done by hand. A request for help also
        // ends here with status 2.
        std::fflush(nullptr);
        _exit(2);
      case PanicOnError:
        throw std::runtime_error(err.Message());
    }
    return err;
  }
}

// Goes on past failures, whatever error_handling_ says, and returns the first one, so that one bad
// flag does not keep later ones from being read.
Error FlagSet::ParseAll(const std::vector<std::string>& arguments) {
  parsed_ = true;
  unknown_.clear();
  unknown_is_flag_.clear();
  args_ = arguments;
  Error first;
  while (true) {
    // The count before the step shows whether a failing argument was consumed. If not, the loop
    // has to drop it, or it would fail on the same argument forever.
    size_t left = args_.size();
    Error err;
    if (ParseOne(err)) continue;
    if (err.ok()) return first;
    if (first.ok()) first = err;
    // Bad syntax is refused before its argument is taken.
    if (args_.size() == left) args_.erase(args_.begin());
  }
}

// Made at first use, so flags can be defined while other globals are still being initialised, and
// not destroyed at exit.
FlagSet& CommandLine() {
  static FlagSet* set = [] {
    auto* s = new FlagSet(ProcessName(), ContinueOnError);
    // Looks up the global Usage at each call, so a function assigned later takes effect; an empty
    // one prints nothing.
    s->Usage = [] {
      if (Usage) Usage();
    };
    return s;
  }();
  return *set;
}

// Programs may assign their own function here to replace the help of the shared set.
std::function<void()> Usage = [] {
  CommandLine().Output() << "Usage of " << ProcessName() << ":\n";
  CommandLine().PrintDefaults();
};

// This and the functions below define flags on the shared set; a variable passed in must stay
// valid for as long as that set is used.
void BoolVar(bool* p, const std::string& name, bool value, const std::string& usage) {
  CommandLine().BoolVar(p, name, value, usage);
}
bool* Bool(const std::string& name, bool value, const std::string& usage) {
  return CommandLine().Bool(name, value, usage);
}
void IntVar(int64_t* p, const std::string& name, int64_t value, const std::string& usage) {
  CommandLine().IntVar(p, name, value, usage);
}
void Int64Var(int64_t* p, const std::string& name, int64_t value, const std::string& usage) {
  CommandLine().Int64Var(p, name, value, usage);
}
void UintVar(uint64_t* p, const std::string& name, uint64_t value, const std::string& usage) {
  CommandLine().UintVar(p, name, value, usage);
}
void StringVar(std::string* p, const std::string& name, const std::string& value, const std::string& usage) {
  CommandLine().StringVar(p, name, value, usage);
}
void Float64Var(double* p, const std::string& name, double value, const std::string& usage) {
  CommandLine().Float64Var(p, name, value, usage);
}
void DurationVar(std::chrono::nanoseconds* p, const std::string& name, std::chrono::nanoseconds value,
                 const std::string& usage) {
  CommandLine().DurationVar(p, name, value, usage);
}
void StringListVar(std::vector<std::string>* p, const std::string& name, const std::string& value,
                   const std::string& usage) {
  CommandLine().StringListVar(p, name, value, usage);
}

// Skips argv[0], the program's own name.
void Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  (void)CommandLine().Parse(args);
}

const Flag* Lookup(const std::string& name) { return CommandLine().Lookup(name); }

// Holds both plain words and the names of undefined flags, the latter without their minus signs.
std::vector<std::string> GetUnknownArgs() { return CommandLine().UnknownArgs(); }

// Upper-cases ASCII letters and turns dashes into underscores: the prefix "APP" and the name
// "log-level" give "APP_LOG_LEVEL".
std::string FlagToEnv(std::string_view prefix, std::string_view name) {
  std::string env(prefix);
  env += '_';
  for (char c : name) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    env += c;
  }
  return env;
}

// Bypasses the buffers of stdio and std::cout, so text still pending there can come out after this
// line.
void WriteStandardOutput(std::string_view line) { WriteStdout(line); }

// Gives flags not yet set the value of their environment variable, so the command line wins. A bad
// value does not stop the others from being applied, and the last such error is returned.
Error SetFlagsFromEnv(std::string_view prefix, FlagSet& set, const WarningSink& warn) {
  std::set<std::string> already_set;
  // Taken before any variable is applied, since set.Set also marks flags as set and the warnings
  // below would then name variables that were in fact used.
  set.Visit([&](const Flag& f) { already_set.insert(FlagToEnv(prefix, f.Name)); });
  Error last;
  std::vector<std::string> names;
  set.VisitAll([&](const Flag& f) { names.push_back(f.Name); });
  for (const std::string& name : names) {
    std::string key = FlagToEnv(prefix, name);
    if (already_set.contains(key)) continue;
    const char* value = std::getenv(key.c_str());
    // An empty variable counts as unset, so it cannot be used to clear a flag.
    if (value == nullptr || *value == '\0') continue;
    if (Error err = set.Set(name, value); !err.ok()) {
      last = WrapError("invalid value " + gotext::Quote(value) + " for " + key + ": " + err.Message(), err);
    }
  }
  // Walks the whole environment to warn about variables that lost to a command-line flag.
  for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
    std::string_view entry(*env);
    std::string name(entry.substr(0, entry.find('=')));
    if (already_set.contains(name)) {
      warn("WARNING: conflicting environment variable " + name +
                  " is shadowed by corresponding command-line flag (either unset environment variable or "
                  "disable flag)\n");
    }
  }
  return last;
}

}  // namespace kopa::utils::flag
