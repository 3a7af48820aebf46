/*
 * Turns values into text by Go's printf rules and reads durations back from text. Format walks the
 * format string once, takes the next Arg for each verb, renders it into a body and hands that to
 * Pad for the width; Sprintf and Errorf are wrappers around it. Quote and the %q verb rest on
 * DecodeRune, which steps through UTF-8 one rune or one bad byte at a time. Duration writes its
 * text from right to left, while ParseDuration consumes its input from the left and adds up number
 * and unit pairs below a fixed limit.
 */
#include "engine/internal/gofmt/gofmt.h"

#include <cmath>
#include <cstdio>

namespace vrx::gofmt {
namespace {

// Writes the fraction of v / 10^prec without trailing zeros, and no point
// when the fraction is zero; returns v / 10^prec.
uint64_t FracInto(std::string& out, uint64_t v, int prec) {
  // Digits come out lowest first and are inserted in reverse. print stays false through the
  // trailing zeros and then stays true, so zeros inside the fraction survive. With v = 1500000000
  // and prec = 9, eight zeros are dropped, ".5" goes in front of out and 1 is returned.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) {
    digits.push_back('.');
    out.insert(out.begin(), digits.rbegin(), digits.rend());
  }
  return v;
}

// Inserts at the front, because Duration builds its text starting from the unit.
void IntInto(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }


// Close to unicode.IsPrint for the runes that matter in names and messages:
// controls, separators other than the ASCII space, format characters, private
// use and non-characters are not printable.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE, U+FFFF and U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void Pad(std::string& out, std::string body, int width, bool left, bool zero) {
  int len = 0;
  // Width counts code points, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so a
  // two-byte letter takes one column.
  for (unsigned char c : body) len += (c & 0xC0) != 0x80;
  if (width <= len) {
    out += body;
    return;
  }
  size_t pad = static_cast<size_t>(width - len);
  if (left) {
    out += body;
    out.append(pad, ' ');
  } else if (zero) {
    // Zeros go between the sign and the digits: -5 at width 4 becomes -005, not 00-5.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body, 0, sign);
    out.append(pad, '0');
    out.append(body, sign);
  } else {
    out.append(pad, ' ');
    out += body;
  }
}

std::string Hex(std::span<const uint8_t> data, bool upper) {
  static const char* lower = "0123456789abcdef";
  static const char* upperDigits = "0123456789ABCDEF";
  const char* digits = upper ? upperDigits : lower;
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string FloatText(double f, char verb, int prec) {
  // Infinities and NaN are handled first because fmt would spell them "inf" and "nan".
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (std::isnan(f)) return "NaN";
  // A negative prec means that the format gave none; both fixed and exponent forms then use six
  // decimals.
  if (verb == 'f' || verb == 'F') return fmt::format("{:.{}f}", f, prec < 0 ? 6 : prec);
  if (verb == 'e') return fmt::format("{:.{}e}", f, prec < 0 ? 6 : prec);
  // %v and %g: the shortest text that reads back the same; fmt switches to
  // the exponent form where Go does (below 1e-4 and from 1e21).
  return fmt::format("{}", f);
}

}  // namespace

int32_t DecodeRune(std::string_view s, size_t& size) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  // Stays 1 on every failure path, so a caller that advances by size skips just the bad byte and
  // tries again at the next one.
  size = 1;
  if (c < 0x80) return c;
  int n;
  int32_t r, min;
  // min is the smallest rune that needs a sequence of this length. It rejects overlong forms: C0
  // 80 would decode to 0, which is below 0x80.
  if ((c & 0xE0) == 0xC0) n = 2, r = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, r = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, r = c & 0x07, min = 0x10000;
  else return -1;
  if (s.size() < static_cast<size_t>(n)) return -1;
  for (int i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Surrogates and values above U+10FFFF are invalid in UTF-8 even when the bit pattern is well
  // formed.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  size = n;
  return r;
}

std::string Duration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // The negation is done unsigned, so the lowest int64 value gives 2^63 instead of overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  constexpr uint64_t second = 1000000000;
  if (u < second) {
    int prec;
    std::string unit;
    if (u == 0) return "0s";
    // prec is the number of decimal places between a nanosecond and the unit. 1500000 ns takes the
    // last branch with prec 6 and prints as 1.5ms.
    if (u < 1000) prec = 0, unit = "ns";
    else if (u < 1000000) prec = 3, unit = "\xC2\xB5s";
    else prec = 6, unit = "ms";
    out = unit;
    u = FracInto(out, u, prec);
    IntInto(out, u);
  } else {
    out = "s";
    // FracInto strips the nanoseconds and leaves whole seconds in u. For 90.5 seconds out grows
    // from "s" to ".5s" and "30.5s", then u is 1 and the minutes make it "1m30.5s". Hours are not
    // split into days.
    u = FracInto(out, u, 9);
    IntInto(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      IntInto(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        IntInto(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    size_t size;
    int32_t r = DecodeRune(s.substr(i), size);
    // An invalid byte is written as \xNN and passed over alone, which keeps it distinct from a
    // genuine U+FFFD in the input; that one is printable and copied as it is.
    if (r < 0) {
      uint8_t b = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out.push_back(hex[r >> 4]);
            out.push_back(hex[r & 15]);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

std::string Format(std::string_view format, std::span<const Arg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Index of the next unused argument. It moves only when a verb takes one, so %% and a missing
  // argument leave it alone.
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // A lone % at the end has no verb: "100%" gives "100%!(NOVERB)".
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so in %05d the
    // width read afterwards is 5.
    bool left = false, zero = false, plus = false, sharp = false, space = false;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') left = true;
      else if (f == '0') zero = true;
      else if (f == '+') plus = true;
      else if (f == '#') sharp = true;
      else if (f == ' ') space = true;
      else break;
    }
    // prec stays -1 without a point, while a point with no digits means 0; the renderers below
    // tell the two apart.
    int width = 0, prec = -1;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') width = width * 10 + (format[i++] - '0');
    if (i < format.size() && format[i] == '.') {
      ++i;
      prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') prec = prec * 10 + (format[i++] - '0');
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Arg& a = args[next++];
    // Must stay ahead of the verb switch and of Pad, so that no verb, flag or precision can alter
    // the text. The argument is already counted as used.
    if (a.verbatim) {
      out += a.s;
      continue;
    }
    std::string body;
    switch (verb) {
      case 'w':
        // Collected in the order of the verbs. An error that tests false is still printed but not
        // collected, so Errorf does not wrap it.
        if (wrapped && a.kind == Arg::kErr && a.err) wrapped->push_back(a.err);
        [[fallthrough]];
      case 'v':
      case 's':
        // A named number is sent to the text branch and prints its name; %d and %x look at kind
        // and still print the number.
        switch (a.named ? Arg::kStr : a.kind) {
          case Arg::kInt: body = std::to_string(a.i); break;
          case Arg::kUint: body = std::to_string(a.u); break;
          case Arg::kFloat: body = FloatText(a.f, 'g', prec); break;
          case Arg::kBool: body = a.b ? "true" : "false"; break;
          case Arg::kBytes:
            // Bytes 1 and 2 are copied raw under %s, but print as "[1 2]" under %v and %w.
            if (verb == 's') {
              body.assign(a.bytes.begin(), a.bytes.end());
            } else {
              body = "[";
              for (size_t k = 0; k < a.bytes.size(); ++k) body += (k ? " " : "") + std::to_string(a.bytes[k]);
              body += "]";
            }
            break;
          default:
            body = a.s;
            if (prec >= 0 && static_cast<size_t>(prec) < body.size()) body.resize(prec);
        }
        break;
      case 'q':
        if (!a.named && (a.kind == Arg::kInt || a.kind == Arg::kUint)) {
          body = Quote(std::string(1, static_cast<char>(a.kind == Arg::kInt ? a.i : a.u)));
          body.front() = body.back() = '\'';
        } else if (a.kind == Arg::kBytes) {
          body = Quote(std::string_view(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()));
        } else {
          body = Quote(a.s);
        }
        break;
      case 'd':
        if (a.kind == Arg::kInt) body = std::to_string(a.i);
        else if (a.kind == Arg::kUint) body = std::to_string(a.u);
        else body = "%!d(" + a.s + ")";
        // For a signed number the plus is added only when it is not negative. It is tested before
        // the space flag and wins over it: 5 gives "+5" with plus and " 5" with space alone.
        if (plus && a.kind != Arg::kInt ? true : plus && a.i >= 0) body.insert(0, "+");
        else if (space && body[0] != '-') body.insert(0, " ");
        break;
      case 'x':
      case 'X': {
        bool upper = verb == 'X';
        if (a.kind == Arg::kInt) {
          // The magnitude is taken unsigned so that the lowest int64 value does not overflow. The
          // prefix goes in before the sign, so -255 under %#x reads -0xff.
          uint64_t mag = a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i);
          body = upper ? fmt::format("{:X}", mag) : fmt::format("{:x}", mag);
          if (sharp) body.insert(0, upper ? "0X" : "0x");
          if (a.i < 0) body.insert(0, "-");
        } else if (a.kind == Arg::kUint) {
          body = upper ? fmt::format("{:X}", a.u) : fmt::format("{:x}", a.u);
          if (sharp) body.insert(0, upper ? "0X" : "0x");
        } else if (a.kind == Arg::kBytes) {
          body = Hex(a.bytes, upper);
        } else {
          body = Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.s.data()), a.s.size()), upper);
        }
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'g':
        body = FloatText(a.kind == Arg::kFloat ? a.f
                         : a.kind == Arg::kInt ? static_cast<double>(a.i)
                                               : static_cast<double>(a.u),
                         verb, prec);
        if (plus && body[0] != '-') body.insert(0, "+");
        break;
      case 't':
        body = a.kind == Arg::kBool ? (a.b ? "true" : "false") : "%!t(" + a.s + ")";
        break;
      case 'c':
        body = std::string(1, static_cast<char>(a.kind == Arg::kInt ? a.i : a.u));
        break;
      default:
        body = fmt::format("%!{}(", verb) + a.s + ")";
    }
    // The minus flag cancels zero padding, since zeros on the right would change the number: 42
    // under %-05d is followed by three spaces, not turned into 42000.
    Pad(out, std::move(body), width, left, zero && !left && verb != 's' && verb != 'q' && verb != 'v');
  }
  // Reached also when the format breaks off inside a verb, so arguments left over there are
  // reported too.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].kind == Arg::kInt ? std::to_string(args[k].i) : args[k].s;
    }
    out += ")";
  }
  return out;
}

}  // namespace vrx::gofmt

namespace vrx::gofmt {
namespace {

// The duration errors quote the input with every byte outside printable
// ASCII as \xNN, as Go's time package does.
std::string durationQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto b = static_cast<uint8_t>(ch);
    // Works on bytes, unlike Quote: a valid multi-byte letter is escaped byte by byte, so C2 B5
    // becomes \xc2\xb5.
    if (b >= 0x80 || b < 0x20) {
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
      continue;
    }
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

// The magnitude of the lowest int64 value, one more than the highest. Sums may reach it while
// parsing; the end of ParseDuration decides whether the sign allows it.
constexpr uint64_t durationLimit = uint64_t(1) << 63;

uint64_t durationUnit(std::string_view u) {
  if (u == "ns") return 1;
  // Both the micro sign U+00B5 and the Greek letter mu U+03BC are accepted.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60000000000;
  if (u == "h") return 3600000000000;
  // Zero marks an unknown unit; ParseDuration must test for it before dividing by the unit.
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  // Errors quote orig, the whole input, because s shrinks as it is parsed.
  auto invalid = [&] { return errs::New("time: invalid duration " + durationQuote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The only number allowed without a unit. The sign is already gone, so "+0" and "-0" pass too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying: v * 10 then stays within 2^63, and adding a digit cannot wrap
      // a uint64.
      if (v > durationLimit / 10) return invalid();
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > durationLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Digits too many to hold are still consumed but no longer change f or scale, so a very
        // long fraction loses precision instead of failing.
        if (overflow) continue;
        if (f > (durationLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + uint64_t(s[j] - '0');
        if (y > durationLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A digit is needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, which is how "1h30m" splits into two pairs.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    if (k == 0) return errs::New("time: missing unit in duration " + durationQuote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = durationUnit(u);
    if (unit == 0)
      return errs::New("time: unknown unit " + durationQuote(u) + " in duration " + durationQuote(orig));
    // Dividing the limit avoids the overflow that testing the product afterwards would miss.
    if (v > durationLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // scale is 10 to the number of digits in f. For "1.5h", f is 5 and scale 10, so half of
      // 3600000000000 ns is added to the whole hour. The cast drops any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > durationLimit) return invalid();
    }
    d += v;
    if (d > durationLimit) return invalid();
  }
  // Unsigned negation lets d = 2^63 become the lowest int64 value, which has no positive
  // counterpart.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  // Without a minus sign the highest result is 2^63 - 1, so a sum of exactly 2^63 is refused here.
  if (d > durationLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace vrx::gofmt
