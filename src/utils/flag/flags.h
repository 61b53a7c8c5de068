// The process's command-line configuration: a flag set with Go's flag grammar
// that collects what it cannot use instead of refusing it, prints a usage
// listing, and fills every flag the command line left unset from an
// environment variable named after the flag.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace kopa::utils::flag {

// The object that holds and parses one flag's current value.
class Value {
 public:
  virtual ~Value() = default;
  // Parses text and stores it; on failure the reader's result may still be stored.
  virtual Error Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
};

// A Value that also hands out its typed value (every kind of this package).
class Getter : public Value {
 public:
  virtual std::any Get() const = 0;
};

// Implemented by values that take no separate argument when IsBoolFlag answers true.
class boolFlag {
 public:
  virtual ~boolFlag() = default;
  virtual bool IsBoolFlag() const = 0;
};

// Implemented by values that know the text of a freshly made zero value of
// their kind; the usage listing leaves out defaults equal to it.
class zeroValuer {
 public:
  virtual ~zeroValuer() = default;
  virtual std::string ZeroString() const = 0;
};

// Sets flags by name; the environment binding works through it.
class flagSetter {
 public:
  virtual ~flagSetter() = default;
  virtual Error Set(const std::string& name, const std::string& value) = 0;
};

// One defined flag.
struct Flag {
  std::string Name;
  std::string Usage;
  flag::Value* Value = nullptr;
  std::string DefValue;  // Value's text when the flag was defined
};

// What a set does when parsing fails.
enum ErrorHandling : int {
  ContinueOnError = 0,  // return the error
  ExitOnError = 1,      // end the process with status 2
  PanicOnError = 2,     // throw the error as std::runtime_error
};

// "flag: help requested", returned by Parse for -h or -help when no such flag exists.
const Error& ErrHelp();

// A list of texts given as one comma-separated argument.
class StringList final : public Getter, public zeroValuer {
 public:
  // Binds p; a non-empty default is split at ',' and its elements trimmed of blanks.
  StringList(std::vector<std::string>* p, std::string_view default_text);
  // Replaces the whole list: split at ',' without trimming; "" gives an empty list.
  Error Set(const std::string& text) override;
  std::string String() const override;
  std::any Get() const override { return *p_; }
  std::string ZeroString() const override { return ""; }

 private:
  std::vector<std::string>* p_;
};

class FlagSet final : public flagSetter {
 public:
  // NewFlagSet: an empty set whose Usage is its own default listing.
  FlagSet(std::string name, flag::ErrorHandling mode);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Called when parsing fails or help is asked for; empty means the default
  // ("Usage of <name>:" and PrintDefaults).
  std::function<void()> Usage;

  void Init(std::string name, flag::ErrorHandling mode);

  // Defines a flag around a value that the caller owns and keeps alive.
  // Defining a name twice writes "flag redefined: <name>" and throws.
  void Var(Value* value, const std::string& name, const std::string& usage);

  // Each stores the default into *p, then defines the flag around *p.
  void BoolVar(bool* p, const std::string& name, bool value, const std::string& usage);
  void IntVar(int64_t* p, const std::string& name, int64_t value, const std::string& usage);
  void Int64Var(int64_t* p, const std::string& name, int64_t value, const std::string& usage);
  void UintVar(uint64_t* p, const std::string& name, uint64_t value, const std::string& usage);
  void Uint64Var(uint64_t* p, const std::string& name, uint64_t value, const std::string& usage);
  void StringVar(std::string* p, const std::string& name, const std::string& value, const std::string& usage);
  void Float64Var(double* p, const std::string& name, double value, const std::string& usage);
  void DurationVar(std::chrono::nanoseconds* p, const std::string& name, std::chrono::nanoseconds value,
                   const std::string& usage);
  void StringListVar(std::vector<std::string>* p, const std::string& name, const std::string& value,
                     const std::string& usage);
  // The same on a variable that the set makes and keeps.
  bool* Bool(const std::string& name, bool value, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t value, const std::string& usage);
  int64_t* Int64(const std::string& name, int64_t value, const std::string& usage);
  uint64_t* Uint(const std::string& name, uint64_t value, const std::string& usage);
  uint64_t* Uint64(const std::string& name, uint64_t value, const std::string& usage);
  std::string* String(const std::string& name, const std::string& value, const std::string& usage);
  double* Float64(const std::string& name, double value, const std::string& usage);
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds value,
                                     const std::string& usage);

  // Parses arguments (without the program name). Undefined flags and
  // positional arguments are collected in UnknownArgs(); "--" ends the parse.
  Error Parse(const std::vector<std::string>& arguments);
  // Parse that does not stop at an argument it refuses (reported as Parse
  // reports it): the arguments after it are still read, so one bad value
  // never drops the flags given after it. Returns the first error.
  Error ParseAll(const std::vector<std::string>& arguments);
  bool Parsed() const { return parsed_; }
  // The arguments after a lone "--".
  const std::vector<std::string>& Args() const { return args_; }
  int NArg() const { return static_cast<int>(args_.size()); }
  std::string Arg(int i) const;
  int NFlag() const { return static_cast<int>(actual_.size()); }
  // What the last Parse could not use, in argument order.
  const std::vector<std::string>& UnknownArgs() const { return unknown_; }
  // Whether UnknownArgs()[i] is the name of an undefined flag rather than an
  // argument as given.
  bool UnknownIsFlag(size_t i) const { return i < unknown_is_flag_.size() && unknown_is_flag_[i]; }

  const Flag* Lookup(const std::string& name) const;
  // "no such flag -<name>" for an undefined name; otherwise the value's Set,
  // and on success the flag counts as set.
  Error Set(const std::string& name, const std::string& value) override;

  // Over the set flags / all defined flags, in byte order of their names.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  const std::string& Name() const { return name_; }
  flag::ErrorHandling ErrorHandling() const { return error_handling_; }
  // Where usage and error lines go; standard error when unset.
  std::ostream& Output() const;
  void SetOutput(std::ostream* output) { output_ = output; }

  // The listing of every defined flag, in byte order of names; a closing line
  // feed goes to standard output.
  void PrintDefaults() const;

 private:
  template <class Kind, class T>
  T* Own(const std::string& name, T value, const std::string& usage);
  void DefaultUsage() const;
  void RunUsage() const;
  Error Failf(std::string message);
  // One argument; false when the parse is done or failed (err set).
  bool ParseOne(Error& err);

  std::string name_;
  bool parsed_ = false;
  std::map<std::string, const Flag*> actual_;
  std::map<std::string, Flag> formal_;
  std::vector<std::string> unknown_;
  std::vector<bool> unknown_is_flag_;
  std::vector<std::string> args_;
  flag::ErrorHandling error_handling_;
  std::ostream* output_ = nullptr;
  std::vector<std::unique_ptr<Value>> owned_values_;
  std::vector<std::shared_ptr<void>> owned_variables_;
};

// The word the listing shows for a flag and its help text: the text between
// the first pair of back-quotes (which are then removed), else the kind's word
// such as "(string) ", nothing for a boolFlag, "(value) " for other kinds.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

// The process-wide set, named after the program, returning parse errors.
FlagSet& CommandLine();

// CommandLine's usage function: by default "Usage of <program>:" and its listing.
extern std::function<void()> Usage;

void BoolVar(bool* p, const std::string& name, bool value, const std::string& usage);
bool* Bool(const std::string& name, bool value, const std::string& usage);
void IntVar(int64_t* p, const std::string& name, int64_t value, const std::string& usage);
void Int64Var(int64_t* p, const std::string& name, int64_t value, const std::string& usage);
void UintVar(uint64_t* p, const std::string& name, uint64_t value, const std::string& usage);
void StringVar(std::string* p, const std::string& name, const std::string& value, const std::string& usage);
void Float64Var(double* p, const std::string& name, double value, const std::string& usage);
void DurationVar(std::chrono::nanoseconds* p, const std::string& name, std::chrono::nanoseconds value,
                 const std::string& usage);
void StringListVar(std::vector<std::string>* p, const std::string& name, const std::string& value,
                   const std::string& usage);

// Parses argv[1..] with CommandLine; the error is dropped (its message and the
// listing are already written).
void Parse(int argc, const char* const* argv);
const Flag* Lookup(const std::string& name);
// CommandLine's unknown arguments from its last Parse.
std::vector<std::string> GetUnknownArgs();

// "<prefix>_<NAME>": the flag name upper-cased with '-' turned into '_'.
std::string FlagToEnv(std::string_view prefix, std::string_view name);

// Where SetFlagsFromEnv reports shadowed variables: one whole line per call.
using WarningSink = std::function<void(std::string_view line)>;
// The default sink: standard output.
void WriteStandardOutput(std::string_view line);

// Sets every flag of the set that is not set yet from its non-empty variable,
// then reports to warn each variable shadowed by a flag that was already set.
// Returns the error of the last flag (in name order) whose variable was
// rejected.
Error SetFlagsFromEnv(std::string_view prefix, FlagSet& set, const WarningSink& warn = WriteStandardOutput);

}  // namespace kopa::utils::flag
