// The tool's work on whole node tables: SWC text in bulk (the node lines of
// a file parsed into flat arrays, and node lines formatted back from
// records, keeping each field's text while it still reads as the value),
// the summary's reading of the image along every move, and the counts of
// Otsu's threshold.
//
//   parse(data)          (integers, reals, spans, comment_spans) or None
//   format_nodes(...)    the node lines as bytes, or None
//   format_values(...)   the node lines of a file with new values, as bytes
//   records(...)         the records of rows of the parsed arrays
//   columns(...)         fields of records as float64 bytes
//   crossings(...)       per move, whether it crossed background, or None
//   float_histogram(...) counts of a float32 histogram of equal bins
//
// parse, format_nodes and crossings answer None for anything outside their
// fast path (an integer beyond int64, a malformed line, a value of another
// type, a move too long to sample): the Python code then does the work, and
// words the error for a malformed line.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace swc_native {
namespace {

constexpr int kColumns = 7;
constexpr bool kIntegerColumn[kColumns] = {true,  true,  false, false,
                                           false, false, true};
constexpr int kFirstPosition = 2, kLastPosition = 4;
// How far ahead loops over rows in no order of memory ask for their data.
constexpr size_t kRowsAhead = 16;

// Owns one reference.
class Ref {
 public:
  explicit Ref(PyObject* object = nullptr) noexcept : object_(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }
  PyObject* get() const noexcept { return object_; }
  void reset(PyObject* object) noexcept {
    Py_XDECREF(object_);
    object_ = object;
  }
  PyObject* release() noexcept {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  PyObject* object_;
};

// Holds a buffer view for its lifetime.
class BufferView {
 public:
  BufferView() noexcept { view_.obj = nullptr; }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (view_.obj != nullptr) PyBuffer_Release(&view_);
  }
  bool acquire(PyObject* object, int flags = PyBUF_C_CONTIGUOUS) noexcept {
    return PyObject_GetBuffer(object, &view_, flags) == 0;
  }
  const Py_buffer& view() const noexcept { return view_; }
  std::string_view bytes() const noexcept {
    if (view_.obj == nullptr) return {};
    return {static_cast<const char*>(view_.buf),
            static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_;
};

bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The next token of `line` from `position` on, split at ASCII blanks; empty
// past the last one. `position` moves past it.
std::string_view next_token(std::string_view line, size_t& position) noexcept {
  while (position < line.size() && is_blank(line[position])) ++position;
  const size_t start = position;
  while (position < line.size() && !is_blank(line[position])) ++position;
  return line.substr(start, position - start);
}

// [+-]digits
bool is_integer_syntax(std::string_view text) noexcept {
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

// [+-](digits[.[digits]] | .digits)[(e|E)[+-]digits]: ASCII decimal only.
bool is_decimal_syntax(std::string_view text) noexcept {
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

// Whether the nonzero decimal `text` (unsigned), out of double's range, is
// tiny (it reads as zero) rather than huge: the decimal exponent of its
// leading digit is negative.
bool is_tiny(std::string_view text) noexcept {
  const size_t e = std::min(text.find_first_of("eE"), text.size());
  const std::string_view mantissa = text.substr(0, e);
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;
  const long long leading = first < point
                                ? static_cast<long long>(point - first) - 1
                                : -static_cast<long long>(first - point);
  long long exponent = 0;
  size_t i = e + 1;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  for (; i < text.size(); ++i) {
    exponent = std::min(exponent * 10 + (text[i] - '0'), 1LL << 40);
  }
  return leading + (negative ? -exponent : exponent) < 0;
}

// The common decimal, read in one pass: at most 19 digits making a whole
// number below 2**53, scaled by a power of ten up to 10**22. Both are exact
// doubles, so the one multiplication or division rounds correctly: the
// value float() reads. False for any other text, which read_double then
// reads in full.
bool read_short_decimal(std::string_view text, double& value) noexcept {
  static constexpr double kPowers[] = {
      1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr uint64_t kExactMantissa = uint64_t{1} << 53;
  constexpr int kMostDigits = 19, kLargestPower = 22;
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  uint64_t mantissa = 0;
  int digits = 0, scale = 0;
  for (; i < text.size() && is_digit(text[i]); ++i, ++digits) {
    mantissa = mantissa * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i, ++digits, --scale) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(text[i] - '0');
    }
  }
  if (digits == 0 || digits > kMostDigits || mantissa >= kExactMantissa) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    int exponent = 0, exponent_digits = 0;
    for (; i < text.size() && is_digit(text[i]) && exponent_digits < 4;
         ++i, ++exponent_digits) {
      exponent = exponent * 10 + (text[i] - '0');
    }
    if (exponent_digits == 0) return false;
    scale += negative ? -exponent : exponent;
  }
  if (i != text.size() || scale < -kLargestPower || scale > kLargestPower) {
    return false;
  }
  const double whole = static_cast<double>(mantissa);
  value = scale < 0 ? whole / kPowers[-scale] : whole * kPowers[scale];
  if (text[0] == '-') value = -value;
  return true;
}

// The double a decimal text reads as, correctly rounded, as Python's float().
bool read_double(std::string_view text, double& value) noexcept {
  if (read_short_decimal(text, value)) return true;
  if (!is_decimal_syntax(text)) return false;
  const bool negative = text[0] == '-';
  const std::string_view unsigned_text =
      (text[0] == '+' || text[0] == '-') ? text.substr(1) : text;
  const auto [end, error] = std::from_chars(
      unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  if (end != unsigned_text.data() + unsigned_text.size()) return false;
  if (error == std::errc::result_out_of_range) {
    value =
        is_tiny(unsigned_text) ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (error != std::errc()) {
    return false;
  }
  if (negative) value = -value;
  return true;
}

enum class Read { kOk, kMalformed, kBeyondInt64 };

// An integer column's value: digits read exactly, else an integral finite
// decimal.
Read read_integer(std::string_view text, int64_t& value) noexcept {
  if (is_integer_syntax(text)) {
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    const auto [end, error] =
        std::from_chars(first, text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) return Read::kBeyondInt64;
    return end == text.data() + text.size() && error == std::errc()
               ? Read::kOk
               : Read::kMalformed;
  }
  double real;
  if (!read_double(text, real) || !std::isfinite(real) ||
      real != std::floor(real)) {
    return Read::kMalformed;
  }
  if (!(std::fabs(real) < 9223372036854775808.0)) return Read::kBeyondInt64;
  value = static_cast<int64_t>(real);
  return Read::kOk;
}

// Eight bytes of `text` from `at`, as one word.
uint64_t word_at(std::string_view text, size_t at) noexcept {
  uint64_t word;
  std::memcpy(&word, text.data() + at, sizeof word);
  return word;
}

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether every byte of `text` is ASCII, eight at a time.
bool is_ascii(std::string_view text) noexcept {
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + sizeof bits <= text.size(); i += sizeof bits) {
    bits |= word_at(text, i);
  }
  for (; i < text.size(); ++i) bits |= static_cast<unsigned char>(text[i]);
  return (bits & kHighBits) == 0;
}

// Where the line from `start` ends: at the first line feed or carriage
// return, or at the end of `data`. Words without either are skipped whole.
size_t line_end(std::string_view data, size_t start) noexcept {
  size_t i = start;
  for (; i + sizeof(uint64_t) <= data.size(); i += sizeof(uint64_t)) {
    const uint64_t feeds = word_at(data, i) ^ (kEveryByte * '\n');
    const uint64_t returns = word_at(data, i) ^ (kEveryByte * '\r');
    // A byte of zero in either: (x - 1) borrows into its high bit.
    const uint64_t zero_bytes =
        ((feeds - kEveryByte) & ~feeds) | ((returns - kEveryByte) & ~returns);
    if ((zero_bytes & kHighBits) != 0) break;
  }
  while (i < data.size() && data[i] != '\n' && data[i] != '\r') ++i;
  return i;
}

// Strict UTF-8, as Python decodes it: no overlong forms, no surrogates.
bool is_utf8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    int length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > size) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (int k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// One parsed node line; false for anything the Python reader must see.
bool parse_node(std::string_view line, int64_t integers[3], double reals[4],
                int64_t& columns) {
  if (std::memchr(line.data(), '\0', line.size()) != nullptr) return false;
  if (!is_ascii(line) && !is_utf8(line)) return false;
  std::string_view texts[kColumns];
  size_t position = 0;
  columns = 0;
  for (std::string_view token; !(token = next_token(line, position)).empty();
       ++columns) {
    if (columns < kColumns) texts[columns] = token;
  }
  if (columns < kColumns) return false;
  int integer = 0, real = 0;
  for (int column = 0; column < kColumns; ++column) {
    const std::string_view text = texts[column];
    if (kIntegerColumn[column]) {
      if (read_integer(text, integers[integer++]) != Read::kOk) return false;
    } else if (!read_double(text, reals[real]) ||
               !std::isfinite(reals[real++])) {
      return false;
    }
  }
  return true;
}

// Bytes of `count` items of T, filled in place and then cut to size.
template <typename T>
class Column {
 public:
  bool allocate(Py_ssize_t count) noexcept {
    bytes_.reset(PyBytes_FromStringAndSize(
        nullptr, count * static_cast<Py_ssize_t>(sizeof(T))));
    return bytes_.get() != nullptr;
  }
  T* data() noexcept {
    return reinterpret_cast<T*>(PyBytes_AS_STRING(bytes_.get()));
  }
  PyObject* finish(Py_ssize_t count) noexcept {
    PyObject* bytes = bytes_.release();
    if (_PyBytes_Resize(&bytes, count * static_cast<Py_ssize_t>(sizeof(T))) !=
        0) {
      return nullptr;
    }
    return bytes;
  }

 private:
  Ref bytes_;
};

Py_ssize_t count_lines(std::string_view data) noexcept {
  Py_ssize_t lines = 1;
  for (const char c : data) lines += (c == '\n' || c == '\r');
  return lines;
}

PyObject* parse(PyObject*, PyObject* source) noexcept {
  BufferView view;
  if (!view.acquire(source)) return nullptr;
  std::string_view data = view.bytes();
  const size_t skipped = data.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  const Py_ssize_t most = count_lines(data);
  Column<int64_t> integers, spans;
  Column<double> reals;
  if (!integers.allocate(3 * most) || !reals.allocate(4 * most) ||
      !spans.allocate(4 * most)) {
    return nullptr;
  }
  std::vector<int64_t> comments;
  Py_ssize_t nodes = 0;
  for (size_t start = skipped; start < data.size();) {
    size_t end = line_end(data, start);
    size_t ending = 0;
    if (end < data.size()) {
      ending =
          (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n')
              ? 2
              : 1;
    }
    const std::string_view line = data.substr(start, end - start);
    size_t first = 0;
    while (first < line.size() && is_blank(line[first])) ++first;
    if (first < line.size() && line[first] == '#') {
      try {
        comments.insert(comments.end(),
                        {static_cast<int64_t>(start), static_cast<int64_t>(end),
                         static_cast<int64_t>(ending)});
      } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
      }
    } else if (first < line.size()) {
      int64_t* span = spans.data() + 4 * nodes;
      if (!parse_node(line, integers.data() + 3 * nodes,
                      reals.data() + 4 * nodes, span[3])) {
        Py_RETURN_NONE;
      }
      span[0] = static_cast<int64_t>(start);
      span[1] = static_cast<int64_t>(end);
      span[2] = static_cast<int64_t>(ending);
      ++nodes;
    }
    start = end + ending;
    if (ending == 0) break;
  }
  Ref integer_bytes(integers.finish(3 * nodes));
  Ref real_bytes(reals.finish(4 * nodes));
  Ref span_bytes(spans.finish(4 * nodes));
  Ref comment_bytes(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(comments.data()),
      static_cast<Py_ssize_t>(comments.size() * sizeof(int64_t))));
  if (!integer_bytes.get() || !real_bytes.get() || !span_bytes.get() ||
      !comment_bytes.get()) {
    return nullptr;
  }
  return PyTuple_Pack(4, integer_bytes.get(), real_bytes.get(),
                      span_bytes.get(), comment_bytes.get());
}

// Python's repr of a double: the shortest digits that read back to it,
// fixed notation for decimal exponents from -4 to 15, else scientific.
void append_repr(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (std::isinf(value)) {
    out += "inf";
    return;
  }
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                    std::chars_format::scientific);
  const std::string_view text(buffer, result.ptr - buffer);
  const size_t e = text.find('e');
  char kept[32];  // the significant digits, without the point
  size_t count = 0;
  for (const char c : text.substr(0, e)) {
    if (c != '.') kept[count++] = c;
  }
  const std::string_view digits(kept, count);
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1),
                  text.data() + text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int size = static_cast<int>(count);
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out.append("0.").append(-point, '0').append(digits);
    } else if (point >= size) {
      out.append(digits).append(point - size, '0').append(".0");
    } else {
      out.append(digits.substr(0, point))
          .append(".")
          .append(digits.substr(point));
    }
    return;
  }
  out += digits[0];
  if (count > 1) out.append(".").append(digits.substr(1));
  const int shown = point - 1;
  out += shown < 0 ? "e-" : "e+";
  if (std::abs(shown) < 10) out += '0';
  out += std::to_string(std::abs(shown));
}

bool same_double(double text_value, double value) noexcept {
  // -0.0 == 0.0, yet the text "-0" must not stand for a computed 0.0.
  return text_value == value &&
         (text_value != 0.0 || std::signbit(text_value) == std::signbit(value));
}

enum class Field { kText, kFormatted, kUnsupported };

// How one field is written: its text, its value formatted (appended), or
// neither for a value outside this fast path.
// `unmoved`: where a computed coordinate lies when the node was left in
// place, or null for the text's value rounded to single precision.
Field write_field(std::string& out, int column, PyObject* value,
                  std::string_view text, bool computed, const double* unmoved) {
  if (column >= kColumns) {
    if (!PyUnicode_CheckExact(value)) return Field::kUnsupported;
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
      return Field::kUnsupported;
    }
    const std::string_view own(utf8, static_cast<size_t>(size));
    if (own == text) return Field::kText;
    out += own;
    return Field::kFormatted;
  }
  if (kIntegerColumn[column]) {
    if (!PyLong_Check(value)) return Field::kUnsupported;
    int overflow;
    const long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || (integer == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return Field::kUnsupported;
    }
    if (!computed && !text.empty()) {
      int64_t text_value;
      double real;
      if (is_integer_syntax(text)) {
        if (read_integer(text, text_value) != Read::kOk)
          return Field::kUnsupported;
        if (text_value == integer) return Field::kText;
      } else if (read_double(text, real) &&
                 same_double(real, static_cast<double>(integer)) &&
                 std::fabs(real) < 9223372036854775808.0 &&
                 static_cast<int64_t>(real) == integer) {
        return Field::kText;
      }
    }
    out += std::to_string(integer);
    return Field::kFormatted;
  }
  if (!PyFloat_Check(value)) return Field::kUnsupported;
  const double real = PyFloat_AS_DOUBLE(value);
  double text_value;
  if (!text.empty() && read_double(text, text_value)) {
    if (!computed && same_double(text_value, real)) return Field::kText;
    // The module returns a node it leaves in place at the single-precision
    // value of the position it was given: the node did not move.
    const bool position = column >= kFirstPosition && column <= kLastPosition;
    if (computed && position) {
      const double in_place =
          unmoved != nullptr ? unmoved[column - kFirstPosition]
          : std::fabs(text_value) <= std::numeric_limits<float>::max()
              ? static_cast<double>(static_cast<float>(text_value))
              : std::numeric_limits<double>::quiet_NaN();
      if (same_double(in_place, real)) return Field::kText;
    }
  }
  append_repr(out, real);
  return Field::kFormatted;
}

// Appends one record's line; false for a record outside the fast path.
bool write_record(std::string& out, PyObject* record, std::string_view line,
                  unsigned computed, const double* unmoved) {
  if (!PyTuple_CheckExact(record) && !PyList_CheckExact(record)) return false;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(record);
  PyObject** values = PySequence_Fast_ITEMS(record);
  size_t position = 0;
  for (Py_ssize_t column = 0; column < size; ++column) {
    if (column > 0) out += ' ';
    const std::string_view text = next_token(line, position);
    const bool is_computed = column < 32 && (computed >> column & 1U);
    const Field field = write_field(out, static_cast<int>(column),
                                    values[column], text, is_computed, unmoved);
    if (field == Field::kUnsupported) return false;
    if (field == Field::kText) out += text;
  }
  return true;
}

// format_nodes(records, data, spans, computed, newline, unmoved): records
// matched by position to the lines of `data` at `spans` (start, end, ending
// length, columns) and to the rows of x, y, z doubles `unmoved` (or None),
// extra records without texts; `computed` a bit mask of field indices.
PyObject* format_nodes(PyObject*, PyObject* args) noexcept {
  PyObject *records, *source, *span_source, *unmoved_source;
  unsigned long computed;
  const char* newline;
  Py_ssize_t newline_size;
  if (!PyArg_ParseTuple(args, "O!OOks#O:format_nodes", &PyList_Type, &records,
                        &source, &span_source, &computed, &newline,
                        &newline_size, &unmoved_source)) {
    return nullptr;
  }
  BufferView data_view, span_view, unmoved_view;
  if (!data_view.acquire(source) || !span_view.acquire(span_source) ||
      (unmoved_source != Py_None && !unmoved_view.acquire(unmoved_source))) {
    return nullptr;
  }
  const std::string_view unmoved_bytes = unmoved_view.bytes();
  const auto* unmoved = reinterpret_cast<const double*>(unmoved_bytes.data());
  const Py_ssize_t unmoved_rows =
      static_cast<Py_ssize_t>(unmoved_bytes.size() / (3 * sizeof(double)));
  const std::string_view data = data_view.bytes();
  const std::string_view span_bytes = span_view.bytes();
  const auto* spans = reinterpret_cast<const int64_t*>(span_bytes.data());
  const Py_ssize_t rows =
      static_cast<Py_ssize_t>(span_bytes.size() / (4 * sizeof(int64_t)));
  const std::string_view default_newline(newline,
                                         static_cast<size_t>(newline_size));
  std::string out;
  try {
    out.reserve(data.size() +
                static_cast<size_t>(PyList_GET_SIZE(records)) * 8);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
      std::string_view line, ending = default_newline;
      if (i < rows) {
        const int64_t* span = spans + 4 * i;
        if (span[0] < 0 || span[1] < span[0] ||
            static_cast<size_t>(span[1] + span[2]) > data.size()) {
          PyErr_SetString(PyExc_ValueError,
                          "format_nodes: a span outside the data");
          return nullptr;
        }
        line = data.substr(span[0], span[1] - span[0]);
        if (span[2] > 0) ending = data.substr(span[1], span[2]);
      }
      const double* in_place = i < unmoved_rows ? unmoved + 3 * i : nullptr;
      if (!write_record(out, PyList_GET_ITEM(records, i), line, computed,
                        in_place)) {
        Py_RETURN_NONE;
      }
      out += ending;
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return PyBytes_FromStringAndSize(out.data(),
                                   static_cast<Py_ssize_t>(out.size()));
}

// Where the module leaves a node in place: the single-precision value of
// its coordinate's `text` (NaN beyond float32's range: no value is the same).
double single_precision_of(std::string_view text) noexcept {
  double text_value = 0.0;
  read_double(text, text_value);  // the parser read it before
  return std::fabs(text_value) <= std::numeric_limits<float>::max()
             ? static_cast<double>(static_cast<float>(text_value))
             : std::numeric_limits<double>::quiet_NaN();
}

// Appends one node line of the file with x, y, z and radius `values`: each
// field in `computed` (bits 2 to 5) formatted from its value, except a
// coordinate of a node left in place; every other field as its text, which
// reads as the value the file gave it.
void write_values(std::string& out, std::string_view line, const double* values,
                  unsigned computed, const double* unmoved) {
  size_t position = 0;
  int column = 0;
  for (std::string_view text; !(text = next_token(line, position)).empty();
       ++column) {
    if (column > 0) out += ' ';
    const bool is_value =
        column >= kFirstPosition && column <= kLastPosition + 1;
    if (!is_value || !(computed >> column & 1U)) {
      out += text;
      continue;
    }
    const double value = values[column - kFirstPosition];
    if (column <= kLastPosition) {
      const double in_place = unmoved != nullptr
                                  ? unmoved[column - kFirstPosition]
                                  : single_precision_of(text);
      if (same_double(in_place, value)) {
        out += text;
        continue;
      }
    }
    append_repr(out, value);
  }
}

// format_values(data, spans, values, computed, newline, unmoved): the lines
// of `data` at `spans` (start, end, ending length, columns), each with its
// row of x, y, z, radius doubles `values` and of x, y, z doubles `unmoved`
// (or None); `computed` a bit mask of field indices 2 to 5.
PyObject* format_values(PyObject*, PyObject* args) noexcept {
  PyObject *source, *span_source, *value_source, *unmoved_source;
  unsigned long computed;
  const char* newline;
  Py_ssize_t newline_size;
  if (!PyArg_ParseTuple(args, "OOOks#O:format_values", &source, &span_source,
                        &value_source, &computed, &newline, &newline_size,
                        &unmoved_source)) {
    return nullptr;
  }
  BufferView data_view, span_view, value_view, unmoved_view;
  if (!data_view.acquire(source) || !span_view.acquire(span_source) ||
      !value_view.acquire(value_source) ||
      (unmoved_source != Py_None && !unmoved_view.acquire(unmoved_source))) {
    return nullptr;
  }
  const std::string_view data = data_view.bytes();
  const auto* spans =
      reinterpret_cast<const int64_t*>(span_view.bytes().data());
  const auto* values =
      reinterpret_cast<const double*>(value_view.bytes().data());
  const auto* unmoved =
      reinterpret_cast<const double*>(unmoved_view.bytes().data());
  const size_t rows = span_view.bytes().size() / (4 * sizeof(int64_t));
  const bool unmoved_given = unmoved_source != Py_None;
  if (value_view.bytes().size() != rows * 4 * sizeof(double) ||
      (unmoved_given &&
       unmoved_view.bytes().size() != rows * 3 * sizeof(double)) ||
      (computed & ~0x3CUL) != 0) {
    PyErr_SetString(PyExc_ValueError,
                    "format_values: values, unmoved positions or fields do "
                    "not match the spans");
    return nullptr;
  }
  const std::string_view default_newline(newline,
                                         static_cast<size_t>(newline_size));
  std::string out;
  try {
    const size_t first = rows > 0 ? static_cast<size_t>(spans[0]) : 0;
    const size_t last = rows > 0 ? static_cast<size_t>(spans[4 * rows - 3]) : 0;
    out.reserve(last > first ? last - first + rows * 24 : 0);
    for (size_t i = 0; i < rows; ++i) {
      const int64_t* span = spans + 4 * i;
      if (span[0] < 0 || span[1] < span[0] ||
          static_cast<size_t>(span[1] + span[2]) > data.size()) {
        PyErr_SetString(PyExc_ValueError,
                        "format_values: a span outside the data");
        return nullptr;
      }
      write_values(out, data.substr(span[0], span[1] - span[0]), values + 4 * i,
                   static_cast<unsigned>(computed),
                   unmoved_given ? unmoved + 3 * i : nullptr);
      out += span[2] > 0 ? data.substr(span[1], span[2]) : default_newline;
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return PyBytes_FromStringAndSize(out.data(),
                                   static_cast<Py_ssize_t>(out.size()));
}

// records(integers, reals, rows, offset, scale): the records (id, type, x,
// y, z, radius, parent) of the table's `rows` (int64), in their order, each
// of x, y, z and radius as (value - offset) / scale (four doubles each).
PyObject* records(PyObject*, PyObject* args) noexcept {
  PyObject *integer_source, *real_source, *row_source, *offset_source,
      *scale_source;
  if (!PyArg_ParseTuple(args, "OOOOO:records", &integer_source, &real_source,
                        &row_source, &offset_source, &scale_source)) {
    return nullptr;
  }
  BufferView integer_view, real_view, row_view, offset_view, scale_view;
  if (!integer_view.acquire(integer_source) ||
      !real_view.acquire(real_source) || !row_view.acquire(row_source) ||
      !offset_view.acquire(offset_source) ||
      !scale_view.acquire(scale_source)) {
    return nullptr;
  }
  const size_t count = integer_view.bytes().size() / (3 * sizeof(int64_t));
  const size_t selected = row_view.bytes().size() / sizeof(int64_t);
  if (real_view.bytes().size() != count * 4 * sizeof(double) ||
      offset_view.bytes().size() != 4 * sizeof(double) ||
      scale_view.bytes().size() != 4 * sizeof(double)) {
    PyErr_SetString(PyExc_ValueError,
                    "records: reals, offset or scale do not match the table");
    return nullptr;
  }
  const auto* integers =
      reinterpret_cast<const int64_t*>(integer_view.bytes().data());
  const auto* reals = reinterpret_cast<const double*>(real_view.bytes().data());
  const auto* rows = reinterpret_cast<const int64_t*>(row_view.bytes().data());
  const auto* offset =
      reinterpret_cast<const double*>(offset_view.bytes().data());
  const auto* scale =
      reinterpret_cast<const double*>(scale_view.bytes().data());
  Ref list(PyList_New(static_cast<Py_ssize_t>(selected)));
  if (!list.get()) return nullptr;
  for (size_t i = 0; i < selected; ++i) {
    if (rows[i] < 0 || static_cast<size_t>(rows[i]) >= count) {
      PyErr_SetString(PyExc_IndexError, "records: a row outside the table");
      return nullptr;
    }
    // Rows in spatial order lie all over the table: fetch ahead.
    const size_t ahead = i + kRowsAhead;
    if (ahead < selected && rows[ahead] >= 0 &&
        static_cast<size_t>(rows[ahead]) < count) {
      __builtin_prefetch(integers + 3 * rows[ahead]);
      __builtin_prefetch(reals + 4 * rows[ahead]);
    }
    const int64_t* integer = integers + 3 * rows[i];
    const double* real = reals + 4 * rows[i];
    PyObject* record = PyTuple_New(kColumns);
    if (!record) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), record);
    PyObject* fields[kColumns] = {
        PyLong_FromLongLong(integer[0]),
        PyLong_FromLongLong(integer[1]),
        PyFloat_FromDouble((real[0] - offset[0]) / scale[0]),
        PyFloat_FromDouble((real[1] - offset[1]) / scale[1]),
        PyFloat_FromDouble((real[2] - offset[2]) / scale[2]),
        PyFloat_FromDouble((real[3] - offset[3]) / scale[3]),
        PyLong_FromLongLong(integer[2])};
    for (int column = 0; column < kColumns; ++column) {
      if (!fields[column]) {
        for (PyObject* made : fields) Py_XDECREF(made);
        return nullptr;
      }
    }
    for (int column = 0; column < kColumns; ++column) {
      PyTuple_SET_ITEM(record, column, fields[column]);
    }
    // Of ints and floats only, a record is in no cycle: the collector, which
    // would find that out at its first pass over it, need not follow it.
    PyObject_GC_UnTrack(record);
  }
  return list.release();
}

// One field as a double (float() of it) or as an int64; false with an
// exception set, or without one for an integer beyond int64 or not an int.
bool read_value(PyObject* value, double& out) noexcept {
  out =
      PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
  return !(out == -1.0 && PyErr_Occurred());
}

bool read_value(PyObject* value, int64_t& out) noexcept {
  if (!PyLong_Check(value)) return false;
  int overflow;
  out = PyLong_AsLongLongAndOverflow(value, &overflow);
  return overflow == 0 && !(out == -1 && PyErr_Occurred());
}

template <typename T>
PyObject* gather(PyObject* records,
                 const std::vector<Py_ssize_t>& indices) noexcept {
  const Py_ssize_t count = PyList_GET_SIZE(records);
  const Py_ssize_t width = static_cast<Py_ssize_t>(indices.size());
  Column<T> values;
  if (!values.allocate(count * width)) return nullptr;
  T* out = values.data();
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* record = PyList_GET_ITEM(records, i);
    if (!PyTuple_Check(record) && !PyList_Check(record)) {
      PyErr_Format(PyExc_TypeError, "record %zd is not a tuple or list", i);
      return nullptr;
    }
    for (const Py_ssize_t index : indices) {
      if (index < 0 || index >= PySequence_Fast_GET_SIZE(record)) {
        PyErr_Format(PyExc_IndexError, "record %zd has no field %zd", i, index);
        return nullptr;
      }
      if (!read_value(PySequence_Fast_ITEMS(record)[index], *out++)) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
      }
    }
  }
  return values.finish(count * width);
}

// columns(records, fields, integral): a row per record of the fields at the
// indices `fields` (a tuple of ints) as float64 bytes, or as int64 bytes
// when `integral` (None for a field that is not an int within int64).
PyObject* columns(PyObject*, PyObject* args) noexcept {
  PyObject *records, *fields;
  int integral;
  if (!PyArg_ParseTuple(args, "O!O!p:columns", &PyList_Type, &records,
                        &PyTuple_Type, &fields, &integral)) {
    return nullptr;
  }
  std::vector<Py_ssize_t> indices(
      static_cast<size_t>(PyTuple_GET_SIZE(fields)));
  for (size_t k = 0; k < indices.size(); ++k) {
    indices[k] =
        PyLong_AsSsize_t(PyTuple_GET_ITEM(fields, static_cast<Py_ssize_t>(k)));
    if (indices[k] == -1 && PyErr_Occurred()) return nullptr;
  }
  return integral ? gather<int64_t>(records, indices)
                  : gather<double>(records, indices);
}

// A move is read at steps of at most half a voxel, both ends included, each
// sample at its nearest voxel (halves to even); a sample outside the image
// is background. The arithmetic is the NumPy reference's, operation by
// operation in doubles.
constexpr double kMaxSampleStep = 0.5;
// Moves longer than this many samples, or coordinates beyond this, are left
// to the reference (which then holds their samples in memory).
constexpr double kMostSteps = 1 << 24;
constexpr double kLargestCoordinate = 4503599627370496.0;  // 2**52

// rint(value) (halves to even) without the library call that baseline x86-64
// makes of it: below 2**52, adding and taking away 2**52 rounds to a whole
// number just so; beyond, every double is whole.
double nearest_whole(double value) noexcept {
  if (!(std::fabs(value) < kLargestCoordinate)) return value;
  const double shift = std::copysign(kLargestCoordinate, value);
  return (value + shift) - shift;
}

// A float32 volume read through byte strides, [z][y][x].
struct Volume {
  const char* base;
  int64_t extent[3];  // x, y, z
  int64_t stride[3];

  const char* address(const int64_t voxel[3]) const noexcept {
    return base + voxel[2] * stride[2] + voxel[1] * stride[1] +
           voxel[0] * stride[0];
  }
  bool foreground(const int64_t voxel[3], float background) const noexcept {
    float value;
    std::memcpy(&value, address(voxel), sizeof value);
    return value > background;
  }
};

bool within_reach(const double* position) noexcept {
  for (int axis = 0; axis < 3; ++axis) {
    if (!(std::fabs(position[axis]) <= kLargestCoordinate)) return false;
  }
  return true;
}

// Calls `visit(voxel, inside)` for every sample of the move from `start` to
// `end`, in order, while it answers true; false for a move outside this
// fast path.
template <typename Visit>
bool walk_samples(const double* start, const double* end, const Volume& volume,
                  Visit visit) noexcept {
  if (!within_reach(start) || !within_reach(end)) return false;
  const double move[3] = {end[0] - start[0], end[1] - start[1],
                          end[2] - start[2]};
  const double length =
      std::sqrt(move[0] * move[0] + move[1] * move[1] + move[2] * move[2]);
  const double steps = std::ceil(length / kMaxSampleStep);
  if (!(steps <= kMostSteps)) return false;
  const int64_t count = static_cast<int64_t>(steps);
  const double divisor = static_cast<double>(std::max<int64_t>(count, 1));
  for (int64_t sample = 0; sample <= count; ++sample) {
    const double fraction = static_cast<double>(sample) / divisor;
    int64_t voxel[3];
    bool inside = true;
    for (int axis = 0; axis < 3; ++axis) {
      const double nearest = nearest_whole(start[axis] + fraction * move[axis]);
      voxel[axis] = static_cast<int64_t>(nearest);
      inside = inside && voxel[axis] >= 0 && voxel[axis] < volume.extent[axis];
    }
    if (!visit(voxel, inside)) break;
  }
  return true;
}

enum class Crossing { kNo, kYes, kUnsupported };

// Whether the samples from `start` to `end` meet foreground, then
// background, then foreground again.
Crossing crosses(const double* start, const double* end, const Volume& volume,
                 float background) noexcept {
  bool left_foreground = false, in_gap = false, crossed = false;
  const bool walked = walk_samples(
      start, end, volume, [&](const int64_t voxel[3], bool inside) {
        if (inside && volume.foreground(voxel, background)) {
          crossed = in_gap;
          left_foreground = true;
        } else {
          in_gap = left_foreground;
        }
        return !crossed;
      });
  if (!walked) return Crossing::kUnsupported;
  return crossed ? Crossing::kYes : Crossing::kNo;
}

// Whether a buffer holds float32 in this machine's order: "f", or the same
// with the order spelt out (a memory map of a '<f4' file says "<f").
bool is_native_float32(const Py_buffer& buffer) noexcept {
  const std::string_view format(buffer.format);
  const char own = std::endian::native == std::endian::little ? '<' : '>';
  const bool native_order =
      format.size() == 1 ||
      (format.size() == 2 &&
       (format[0] == own || format[0] == '=' || format[0] == '@'));
  return buffer.itemsize == sizeof(float) && native_order &&
         format.back() == 'f';
}

// crossings(start, end, image, background, flags): per row of the x, y, z
// doubles `start` and `end` (voxels), whether the move between them runs
// through background (a voxel at or below `background`, or outside the 3-D
// float32 `image`) between two foreground stretches, into the bools
// `flags`; True, or None (`flags` partly written) for a move, or a
// threshold, outside this fast path.
PyObject* crossings(PyObject*, PyObject* args) noexcept {
  PyObject *start_source, *end_source, *image_source, *flag_source;
  double threshold;
  if (!PyArg_ParseTuple(args, "OOOdO:crossings", &start_source, &end_source,
                        &image_source, &threshold, &flag_source)) {
    return nullptr;
  }
  BufferView start_view, end_view, image_view, flag_view;
  if (!start_view.acquire(start_source) || !end_view.acquire(end_source) ||
      !image_view.acquire(image_source, PyBUF_RECORDS_RO) ||
      !flag_view.acquire(flag_source, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE)) {
    return nullptr;
  }
  const Py_buffer& image = image_view.view();
  const size_t rows = start_view.bytes().size() / (3 * sizeof(double));
  if (end_view.bytes().size() != start_view.bytes().size() ||
      start_view.bytes().size() != rows * 3 * sizeof(double) ||
      flag_view.bytes().size() != rows || image.ndim != 3 ||
      !is_native_float32(image)) {
    PyErr_SetString(PyExc_ValueError,
                    "crossings: start and end must be rows of three doubles "
                    "alike, with a flag each, the image 3-D float32");
    return nullptr;
  }
  // NumPy compares float32 voxels with a threshold in float32's range as
  // float32, the threshold rounded to it.
  if (!(std::fabs(threshold) <= std::numeric_limits<float>::max())) {
    Py_RETURN_NONE;
  }
  const float background = static_cast<float>(threshold);
  Volume volume{static_cast<const char*>(image.buf), {}, {}};
  for (int axis = 0; axis < 3; ++axis) {  // x, y, z: dimensions 2, 1, 0
    volume.extent[axis] = image.shape[2 - axis];
    volume.stride[axis] = image.strides[2 - axis];
  }
  const auto* start =
      reinterpret_cast<const double*>(start_view.bytes().data());
  const auto* end = reinterpret_cast<const double*>(end_view.bytes().data());
  auto* flags = static_cast<bool*>(flag_view.view().buf);
  for (size_t row = 0; row < rows; ++row) {
    const Crossing crossing =
        crosses(start + 3 * row, end + 3 * row, volume, background);
    if (crossing == Crossing::kUnsupported) Py_RETURN_NONE;
    flags[row] = crossing == Crossing::kYes;
  }
  Py_RETURN_TRUE;
}

// float_histogram(values, first, last, edges, counts): adds to the int64
// `counts` of n equal bins the float32 `values` (a C-ordered buffer) between
// `first` and `last`, with the n + 1 float32 `edges` NumPy's histogram
// made: each value's bin found by its arithmetic in float32, then moved to
// the edges as it does, so that the counts are its very counts.
PyObject* float_histogram(PyObject*, PyObject* args) noexcept {
  PyObject *value_source, *edge_source, *count_source;
  float first, last;
  if (!PyArg_ParseTuple(args, "OffOO:float_histogram", &value_source, &first,
                        &last, &edge_source, &count_source)) {
    return nullptr;
  }
  BufferView value_view, edge_view, count_view;
  if (!value_view.acquire(value_source, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) ||
      !edge_view.acquire(edge_source, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) ||
      !count_view.acquire(count_source, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE)) {
    return nullptr;
  }
  const size_t bins = count_view.bytes().size() / sizeof(int64_t);
  if (!is_native_float32(value_view.view()) ||
      !is_native_float32(edge_view.view()) || bins == 0 ||
      edge_view.bytes().size() != (bins + 1) * sizeof(float)) {
    PyErr_SetString(PyExc_ValueError,
                    "float_histogram: float32 values and edges, one more edge "
                    "than int64 counts");
    return nullptr;
  }
  const auto* values =
      reinterpret_cast<const float*>(value_view.bytes().data());
  const size_t count = value_view.bytes().size() / sizeof(float);
  const auto* edges = reinterpret_cast<const float*>(edge_view.bytes().data());
  auto* counts = static_cast<int64_t*>(count_view.view().buf);
  const int64_t last_bin = static_cast<int64_t>(bins) - 1;
  const float span = last - first, scale = static_cast<float>(bins);
  for (size_t i = 0; i < count; ++i) {
    const float value = values[i];
    if (!(value >= first && value <= last)) continue;
    int64_t bin = static_cast<int64_t>(((value - first) / span) * scale);
    if (bin == static_cast<int64_t>(bins)) bin = last_bin;
    if (value < edges[bin]) --bin;
    if (value >= edges[bin + 1] && bin != last_bin) ++bin;
    ++counts[bin];
  }
  Py_RETURN_NONE;
}

PyMethodDef functions[] = {
    {"parse", parse, METH_O,
     "parse(data) -> (integers, reals, spans, comment_spans) or None\n\n"
     "The node lines of SWC bytes as flat int64/float64 bytes; None when the\n"
     "Python reader must read the file (a malformed line, an integer beyond "
     "int64)."},
    {"format_nodes", format_nodes, METH_VARARGS,
     "format_nodes(records, data, spans, computed, newline, unmoved) -> bytes "
     "or None\n\n"
     "Node lines, each field as its text while it reads as the value; None "
     "for\n"
     "a record outside the fast path."},
    {"format_values", format_values, METH_VARARGS,
     "format_values(data, spans, values, computed, newline, unmoved) -> "
     "bytes\n\n"
     "The node lines at `spans` with the computed ones of their x, y, z and "
     "radius\n"
     "`values` formatted, every other field as its text."},
    {"records", records, METH_VARARGS,
     "records(integers, reals, rows, offset, scale) -> list\n\n"
     "The seven-field records of the table's rows, x, y, z and radius as\n"
     "(value - offset) / scale."},
    {"columns", columns, METH_VARARGS,
     "columns(records, fields, integral) -> bytes or None\n\n"
     "The fields at the indices `fields` of every record, a row per record, "
     "as\n"
     "float64, or as int64 when `integral` (None for a field beyond int64)."},
    {"float_histogram", float_histogram, METH_VARARGS,
     "float_histogram(values, first, last, edges, counts) -> None\n\n"
     "Adds the float32 `values` to the `counts` of NumPy's histogram of equal\n"
     "bins between `first` and `last`, with its `edges`."},
    {"crossings", crossings, METH_VARARGS,
     "crossings(start, end, image, background, flags) -> True or None\n\n"
     "Per move from a row of `start` to the row of `end`, whether it crossed\n"
     "background between two foreground stretches of the float32 `image`."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot slots[] = {{0, nullptr}};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "tavrel.neuron_utilities.swc_native",
    "Bulk SWC parsing and formatting; moves read along the image.",
    0,
    functions,
    slots,
    nullptr,
    nullptr,
    nullptr};

}  // namespace
}  // namespace swc_native

PyMODINIT_FUNC PyInit_swc_native() {
  return PyModuleDef_Init(&swc_native::definition);
}
