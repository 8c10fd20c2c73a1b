// OneComme comment-log lines as OneComme writes them, for the tests that
// append to a comment log or push over the OneComme socket.
#pragma once

#include <string>

namespace korvanel::testing {

// A YouTube super chat of 20,000 VND.
inline std::string super_chat(const std::string& id) {
    return R"({"service":"youtube","data":{"id":")" + id +
           R"(","giftType":"superchat","paidText":"₫20.000","userId":"u1","displayName":"An",)"
           R"("timestamp":"2024-05-01T10:00:00Z","comment":"chúc mừng"}})";
}
// A plain YouTube chat comment.
inline std::string chat(const std::string& id) {
    return R"({"service":"youtube","data":{"id":")" + id +
           R"(","userId":"u2","displayName":"Bình","timestamp":"2024-05-01T10:00:01Z","comment":"hello"}})";
}

}  // namespace korvanel::testing
