// What one reading of an answer may build. An answer is bounded by the
// stack (32 MiB by default), but the records a document asks for are not: an
// empty "res" is 12 bytes of escaped text and a MEDIA_RESOURCE of 96 bytes,
// with its block's header. So a reading charges every block it makes for
// the records (the record, its wrapper, its resources, their texts), and
// every text the tree copies, to a budget that grows with the answer; the
// tree's nodes, which are released as each object is read, are bounded per
// object. An answer past either fails whole.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bytes of records per byte of the Result as it arrived, and what an answer
// may take whatever its size. Counted with the allocator's share, the
// records of the captured answers of minidlna, gerbera and rygel take 0.9 to
// 1.9 bytes per byte (the smallest answers the most, whose fixed share
// weighs most), 8 MiB of music tracks 1.8: twice that is allowed.
constexpr size_t kRecordBytesPerAnswerByte = 4;
constexpr size_t kRecordBytesAnyAnswer = 64 * 1024;
// Far more "res" than any server writes for one object (the captured ones
// write at most 2; rygel's transcodings add a handful).
constexpr size_t kMaxResourcesPerObject = 256;
// Elements in one object, those nested in its properties included.
constexpr size_t kMaxNodesPerObject = 1024;
// The allocator's share of a block: its header, and the rounding of its size
// to 16 bytes at most.
constexpr size_t kBlockShare = 32 + 15;

struct READING_BUDGET {
    size_t bytesLeft;
    int32_t over;  // 1 once something did not fit; the reading then fails
};

inline READING_BUDGET ReadingBudget(size_t answerBytes) {
    const size_t most = (SIZE_MAX - kRecordBytesAnyAnswer) / kRecordBytesPerAnswerByte;
    const size_t bytes = answerBytes < most ? answerBytes : most;
    return {bytes * kRecordBytesPerAnswerByte + kRecordBytesAnyAnswer, 0};
}

// Charges a block of bytes bytes before it is made; false, and over from
// then on, when it does not fit. A NULL budget takes everything: the
// exported mapping operations build no reading.
inline bool Charge(READING_BUDGET *budget, size_t bytes) {
    if (budget == nullptr) return true;
    const size_t cost = bytes + kBlockShare;
    if (budget->over != 0 || cost > budget->bytesLeft) {
        budget->over = 1;
        return false;
    }
    budget->bytesLeft -= cost;
    return true;
}

inline bool Over(const READING_BUDGET *budget) {
    return budget != nullptr && budget->over != 0;
}
