/*
 * Keeps the ordered record of the calls a fake receives and decides which of them must fail. A
 * call's number is the log's length before it is added, so a call that fails is recorded too, and
 * a fault on its number wins over one on its operation.
 */
#include "call_log.h"

namespace toravine::fakes {

std::string Call::text() const {
    return args.empty() ? op : op + "(" + args + ")";
}

std::optional<Error> CallLog::record(std::string_view op, std::string args) {
    const std::size_t number = calls_.size();
    calls_.push_back({std::string(op), std::move(args)});
    // Planted faults are not used up: after clear the numbers start at 0 again, and the same
    // number fails again.
    if (const auto it = call_faults_.find(number); it != call_faults_.end()) return it->second;
    if (const auto it = operation_faults_.find(op); it != operation_faults_.end()) return it->second;
    return std::nullopt;
}

void CallLog::fail_call(std::size_t number, Error error) {
    call_faults_.insert_or_assign(number, std::move(error));
}

void CallLog::fail_operation(std::string op, Error error) {
    operation_faults_.insert_or_assign(std::move(op), std::move(error));
}

std::vector<std::string> CallLog::texts() const {
    std::vector<std::string> out;
    out.reserve(calls_.size());
    for (const auto& call : calls_) out.push_back(call.text());
    return out;
}

std::string fold_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace toravine::fakes
