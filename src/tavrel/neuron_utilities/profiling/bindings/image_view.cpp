/*
 * Turns a Python object's buffer into an ImageVolume and later tells whether an ndarray still has
 * the layout that view was made from. ImageView::acquire requests the buffer, has check_buffer
 * test dimensions, format text and item size in that order, and only then copies pointer, strides
 * and sizes. A failed test leaves a ValueError set and gives the buffer back. ArrayLayout records
 * the array fields a view depends on, and ImageCheckpoint compares them again after signal
 * handlers have run.
 */
#include "bindings/image_view.hpp"

#include <numpy/ndarraytypes.h>

#include <cstddef>
#include <cstring>

namespace profiling {
namespace {

// Buffer fields are copied into the volume as they are.
static_assert(sizeof(Py_ssize_t) == sizeof(std::ptrdiff_t));

constexpr int kDimensions = 3;
// Used only in messages: what is accepted is decided by the code 'f' and by sizeof(float).
constexpr const char* kElementName = "float32_t";

// What a format item names, in the words of the mismatch message.
const char* item_name(char code, char complex_code) noexcept {
  // Complex codes take two characters, so "Zd" is looked up by its second one. A null result means
  // the code is not known.
  if (code == 'Z') {
    switch (complex_code) {
      case 'f':
        return "'complex float'";
      case 'd':
        return "'complex double'";
      case 'g':
        return "'complex long double'";
    }
    return nullptr;
  }
  switch (code) {
    case 'b':
      return "'signed char'";
    case 'B':
      return "'unsigned char'";
    case 'h':
      return "'short'";
    case 'H':
      return "'unsigned short'";
    case 'i':
      return "'int'";
    case 'I':
      return "'unsigned int'";
    case 'l':
      return "'long'";
    case 'L':
      return "'unsigned long'";
    case 'q':
      return "'long long'";
    case 'Q':
      return "'unsigned long long'";
    case 'f':
      return "'float'";
    case 'd':
      return "'double'";
    case 'g':
      return "'long double'";
    case '?':
      return "'bool'";
    case 'c':
      return "'char'";
    case 'O':
      return "Python object";
    case 'P':
      return "a pointer";
    case 's':
    case 'p':
      return "a string";
  }
  return nullptr;
}

bool is_space(char c) noexcept { return c == ' ' || c == '\r' || c == '\n'; }

// The errors of a format that is not one float32 element.
bool mismatch(const char* name) noexcept {
  PyErr_Format(PyExc_ValueError,
               "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
               kElementName, "'", name);
  return false;
}

bool unknown(char code) noexcept {
  PyErr_Format(PyExc_ValueError,
               "Does not understand character buffer dtype format string "
               "('%c')",
               code);
  return false;
}

// Walks a buffer format and accepts exactly one float32 element, either
// bare or as the only field of a record. Items are checked in order, so the
// first offending item names the error.
class FormatChecker {
 public:
  explicit FormatChecker(const char* format) noexcept : cursor_(format) {}

  bool check() noexcept {
    if (!check_items('\0')) return false;
    // Reached when the format held no element at all, as in "T{}" or "0f".
    if (seen_ == 0) return mismatch("a struct");
    return true;
  }

 private:
  bool check_items(char terminator) noexcept {
    for (;;) {
      while (is_space(*cursor_)) ++cursor_;
      // Tested before the end of the string, so the outermost level ends normally at the NUL while
      // an unclosed "T{f" is an error. A closing brace is consumed but the final NUL is not, which
      // keeps the cursor inside the string.
      if (*cursor_ == terminator) {
        if (terminator) ++cursor_;
        return true;
      }
      if (*cursor_ == '\0') return unknown('\0');
      if (!check_item()) return false;
    }
  }

  bool check_item() noexcept {
    switch (*cursor_) {
      case '@':
      case '^':
      case '=':
      case '<':
        // Only the mark is consumed; the item after it is checked on the caller's next round.
        ++cursor_;
        return true;
      case '>':
      case '!':
        PyErr_SetString(PyExc_ValueError,
                        "Big-endian buffer not supported on little-endian "
                        "compiler");
        return false;
      case ':':  // a field name, as in "T{<f:value:}"
        return skip_name();
      case 'T':
        if (cursor_[1] != '{') return unknown('T');
        cursor_ += 2;
        // Nested records share seen_, so in "T{f}f" the second element is refused just as in "ff".
        return check_items('}');
    }
    Py_ssize_t count = 1;
    if (*cursor_ >= '0' && *cursor_ <= '9') count = read_count();
    const char code = *cursor_;
    const char complex_code = code == 'Z' ? cursor_[1] : '\0';
    const char* name = item_name(code, complex_code);
    if (name == nullptr) return unknown(code == 'Z' ? complex_code : code);
    cursor_ += code == 'Z' ? 2 : 1;
    // Runs at most twice whatever the count: for "3f" the first element passes and the second
    // fails in take().
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (!take(code, name)) return false;
    }
    return true;
  }

  // For complex items `code` is 'Z', so "Zf" is a mismatch and does not pass as a plain float.
  bool take(char code, const char* name) noexcept {
    if (seen_++ > 0) {
      PyErr_Format(PyExc_ValueError,
                   "Buffer dtype mismatch, expected end but got %s", name);
      return false;
    }
    return code == 'f' || mismatch(name);
  }

  Py_ssize_t read_count() noexcept {
    Py_ssize_t count = 0;
    while (*cursor_ >= '0' && *cursor_ <= '9') {
      // Digits that could overflow are dropped; the count stays huge, which is enough for the item
      // to be refused.
      if (count < PY_SSIZE_T_MAX / 10) count = count * 10 + (*cursor_ - '0');
      ++cursor_;
    }
    return count;
  }

  bool skip_name() noexcept {
    const char* end = std::strchr(cursor_ + 1, ':');
    if (end == nullptr) return unknown(':');
    cursor_ = end + 1;
    return true;
  }

  const char* cursor_;
  Py_ssize_t seen_ = 0;
};

bool check_buffer(const Py_buffer& buffer) noexcept {
  if (buffer.ndim != kDimensions) {
    PyErr_Format(PyExc_ValueError,
                 "Buffer has wrong number of dimensions (expected %d, got %d)",
                 kDimensions, buffer.ndim);
    return false;
  }
  // A null format means unsigned bytes in the buffer protocol, so such a buffer fails as 'unsigned
  // char'.
  if (!FormatChecker(buffer.format ? buffer.format : "B").check()) {
    return false;
  }
  if (buffer.itemsize != static_cast<Py_ssize_t>(sizeof(float))) {
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zd byte%s) does not match size of "
                 "'%s' (%zd byte%s)",
                 buffer.itemsize, buffer.itemsize < 2 ? "" : "s", kElementName,
                 static_cast<Py_ssize_t>(sizeof(float)), "s");
    return false;
  }
  return true;
}

}  // namespace

bool ImageView::acquire(PyObject* source) noexcept {
  release();
  if (source == Py_None) return true;
  // Writable memory is not requested, so read-only arrays are accepted, and asking for strides
  // admits non-contiguous ones.
  if (PyObject_GetBuffer(source, &buffer_, PyBUF_FORMAT | PyBUF_STRIDES) < 0) {
    return false;
  }
  // Set before the check, since release() gives back only a buffer marked as held.
  held_ = true;
  if (!check_buffer(buffer_)) {
    release();
    return false;
  }
  volume_.base = static_cast<const char*>(buffer_.buf);
  // Strides are in bytes and the array is indexed [z][y][x]: a contiguous float32 array of shape
  // (10, 20, 30) gives 2400, 120 and 4.
  volume_.stride_z = buffer_.strides[0];
  volume_.stride_y = buffer_.strides[1];
  volume_.stride_x = buffer_.strides[2];
  volume_.size_z = buffer_.shape[0];
  volume_.size_y = buffer_.shape[1];
  volume_.size_x = buffer_.shape[2];
  return true;
}

// Compares the slot function, so a subclass that inherits NumPy's export qualifies and one that
// overrides it does not.
bool ArrayLayout::exports_own_buffer(PyObject* object) noexcept {
  const PyBufferProcs* exports = Py_TYPE(object)->tp_as_buffer;
  return is_ndarray(object) && exports != nullptr &&
         exports->bf_getbuffer == ndarray_type->tp_as_buffer->bf_getbuffer;
}

ArrayLayout::ArrayLayout(PyObject* object) noexcept {
  if (!exports_own_buffer(object)) {
    return;  // not an ndarray, or its buffer comes from Python code
  }
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  // The copies below read three entries each. Returning here leaves descr_ empty, so known() is
  // false.
  if (PyArray_NDIM(array) != 3) return;
  descr_ = Ref::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
  data_ = PyArray_DATA(array);
  std::memcpy(shape_, PyArray_DIMS(array), sizeof shape_);
  std::memcpy(strides_, PyArray_STRIDES(array), sizeof strides_);
}

// Signals come first because a handler may change the array, which the layout test must then see.
// False means either a pending exception or a changed layout; KernelImage::renew tells them apart
// with PyErr_Occurred.
bool ImageCheckpoint::may_go_on() noexcept {
  return !layout_->known() ||
         (PyErr_CheckSignals() >= 0 && layout_->holds_for(array_));
}

void ImageView::release() noexcept {
  volume_ = ImageVolume{};
  if (!held_) return;
  // Cleared before the buffer is given back, as that may run Python code: a nested or repeated
  // call then finds nothing to release.
  held_ = false;
  PendingError pending;
  PyBuffer_Release(&buffer_);
}

}  // namespace profiling
