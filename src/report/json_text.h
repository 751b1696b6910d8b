// The JSON results' text as it is formed: one buffer written through a pointer, handed to the
// file a chunk at a time, and the text of each number kept for the next time it comes.
#ifndef VELMORA_REPORT_JSON_TEXT_H_
#define VELMORA_REPORT_JSON_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "check.h"
#include "io/output_file.h"
#include "report/number_text.h"

// The text of a run is formed in one buffer that the writer keeps from run to run: the code
// reserves room for what it is about to write (Room) and writes through a pointer, and with a
// file to write to, the buffer is handed to the file whenever it holds a chunk (Spill), so that a
// run of many flows passes through a few pages instead of a string as long as its line.
class JsonText {
 public:
  // Where the next bytes go, with room for _n of them; Done(end) takes what was written.
  char* Room(size_t _n) {
    if (capacity_ - size_ < _n) Grow(_n);
    return data_.get() + size_;
  }
  void Done(char* _end) {
    VELMORA_ASSERT(_end >= data_.get() + size_ && _end <= data_.get() + capacity_);
    size_ = static_cast<size_t>(_end - data_.get());
  }
  void Put(char _c) {
    *Room(1) = _c;
    size_++;
  }
  void Put(const char* _s, size_t _n) {
    memcpy(Room(_n), _s, _n);
    size_ += _n;
  }
  void Put(const char* _s) { Put(_s, strlen(_s)); }
  void Put(const std::string& _s) { Put(_s.data(), _s.size()); }

  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  void Clear() { size_ = 0; }

  // The file that takes the text a chunk at a time, or nullptr to keep the whole text.
  void SetSink(OutputFile* _file) { sink_ = _file; }
  // Hands what is held to the file once it holds kChunk bytes or more.
  static constexpr size_t kChunk = 32 * 1024;
  void Spill() {
    if (sink_ == nullptr || size_ < kChunk) return;
    Flush();
  }
  // Hands everything held to the file (without one, lets it go).
  void Flush() {
    if (sink_ != nullptr && size_ > 0) sink_->Write(data_.get(), size_);
    size_ = 0;
  }

  // _value in the JSON form (WriteJsonNumber) at _dst, which has kShortestMax bytes of room. A
  // run's figures repeat (a hop's error rates, its weights, the zeros of the source), so the
  // text of each is kept in a small table by its bits and copied when it comes again.
  char* Number(char* _dst, double _value) {
    uint64_t bits;
    memcpy(&bits, &_value, sizeof(bits));
    if (bits == 0) {
      memcpy(_dst, "0.0", 3);
      return _dst + 3;
    }
    if (!memo_) memo_.reset(new MemoSlot[kMemoSlots]());
    MemoSlot& slot = memo_[SlotOf(bits)];
    if (slot.bits == bits && slot.length != 0) {
      memcpy(_dst, slot.text, sizeof(slot.text));
      return _dst + slot.length;
    }
    char* end = WriteJsonNumber(_dst, _value);
    const size_t length = static_cast<size_t>(end - _dst);
    if (length <= sizeof(slot.text)) {
      slot.bits = bits;
      slot.length = static_cast<uint8_t>(length);
      memcpy(slot.text, _dst, length);
    }
    return end;
  }

  // The slot of the kept texts that a number of these bits takes, of kMemoSlots; a number
  // whose slot another one took is written afresh.
  static size_t SlotOf(uint64_t _bits) {
    return static_cast<size_t>((_bits * 0x9E3779B97F4A7C15ULL) >> (64 - kMemoBits));
  }
  static constexpr int kMemoBits = 10;
  static constexpr size_t kMemoSlots = size_t{1} << kMemoBits;

 private:
  struct MemoSlot {
    uint64_t bits;
    char text[23];
    uint8_t length;  // 0: empty
  };
  static_assert(kShortestMax >= sizeof(MemoSlot::text), "a kept text fits a number's room");

  void Grow(size_t _n) {
    size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
    while (capacity - size_ < _n) capacity *= 2;
    std::unique_ptr<char[]> data(new char[capacity]);
    if (size_ > 0) memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0, capacity_ = 0;
  OutputFile* sink_ = nullptr;
  std::unique_ptr<MemoSlot[]> memo_;
};

#endif  // VELMORA_REPORT_JSON_TEXT_H_
