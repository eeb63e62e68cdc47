/*
 * Queues records at the back and drops the oldest until byte budget and record count both hold.
 */
#include "wire_log.h"

namespace brvx::sim {

void WireLog::setByteLimit(std::size_t bytes) {
    byteLimit_ = bytes;
    if (bytes == 0) clear();
}

void WireLog::remember(WireRecord record) {
    if (byteLimit_ == 0) return;
    if (costOf(record) > byteLimit_) {  // one record larger than the whole log keeps its head only
        record.dataOut.resize(byteLimit_ > sizeof(WireRecord) ? byteLimit_ - sizeof(WireRecord)
                                                              : 0);
    }
    bytes_ += costOf(record);
    records_.push_back(std::move(record));
    // With a limit below sizeof(WireRecord) even the new record goes; bytes_ is then 0, which ends
    // the loop before an empty queue is touched.
    while (bytes_ > byteLimit_ || records_.size() > kRecordLimit) {
        bytes_ -= costOf(records_.front());
        records_.pop_front();
    }
}

void WireLog::clear() {
    records_.clear();
    bytes_ = 0;
}

}  // namespace brvx::sim
