// The call log shared by the fakes of the platform interfaces: every call in
// order, as the operation's name and its arguments in text, and the faults a
// test planted on a call number or on every call of an operation.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace toravine::fakes {

struct Call {
    std::string op;    // the operation's name, e.g. "read_security"
    std::string args;  // its arguments as text, e.g. "C:\a\b"; empty for none

    // "op" or "op(args)", the form the call log is compared in.
    std::string text() const;
    bool operator==(const Call&) const = default;
};

class CallLog {
public:
    // Records the call and answers the error it must fail with, if the test
    // planted one on this call's number or on its operation.
    std::optional<Error> record(std::string_view op, std::string args = {});

    // The call with this number (0 for the first call recorded, counting
    // every call since the start or the last clear) fails with the error.
    void fail_call(std::size_t number, Error error);
    // Every call of the operation fails with the error.
    void fail_operation(std::string op, Error error);

    const std::vector<Call>& calls() const { return calls_; }
    // The calls in their text form, in order.
    std::vector<std::string> texts() const;
    // Forgets the calls; faults planted by number count from the next call.
    void clear() { calls_.clear(); }

private:
    std::vector<Call> calls_;
    std::map<std::size_t, Error> call_faults_;
    std::map<std::string, Error, std::less<>> operation_faults_;
};

// ASCII-case-folded text: Windows paths that name the same object compare
// equal in this form.
std::string fold_case(std::string_view text);

}  // namespace toravine::fakes
