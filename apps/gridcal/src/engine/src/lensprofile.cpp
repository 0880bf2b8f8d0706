/*
 * Fills a camera distortion model from a file that is either a saved profile or a table of grid
 * points. init looks at the first line: a profile goes straight to its loader, and anything else
 * is parsed by readLensProfile into pairs of measured and ideal positions, which are then fitted.
 * The reader also brings the points to the form the fit works on: shifted to the expected centre,
 * scaled by half the screen diagonal and turned by a common angle. That order matters, since each
 * step uses the coordinates left by the one before.
 */
#include "lensengine/lensprofile.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lensengine/distortionmodel.h"
#include "lensengine/modelfits.h"
#include "lensengine/profilefile.h"
#include "qutils/clocaleguard.h"
#include "qutils/fileops.h"

namespace QUtils {

namespace {

const char* const kInit = "QUtils::MeasuredCameraDistortion::init";
const char* const kRead = "QUtils::MeasuredCameraDistortion::readLensProfile";
constexpr int kMaxColumns = 60;

template <typename T>
void append(Table<T>& table, const T& value) {
  table.setCount(table.count + 1);
  table[table.count - 1] = value;
}

// The next line without its '\n'; false at the end of the file.
bool readLine(FILE* file, std::string& line) {
  line.clear();
  char buffer[1024];
  bool any = false;
  // A line longer than the buffer arrives in pieces of up to 1023 characters, joined until one
  // ends in '\n'. A last line without '\n' still counts as a line.
  while (std::fgets(buffer, sizeof buffer, file)) {
    any = true;
    size_t n = std::strlen(buffer);
    if (n > 0 && buffer[n - 1] == '\n') {
      line.append(buffer, n - 1);
      return true;
    }
    line.append(buffer, n);
  }
  return any;
}

// Truncation toward zero, clamped to the int range (NaN gives 0), so that no value is out of range.
int truncToInt(double v) {
  // The tests come before the cast because converting NaN or an out-of-range double to int is
  // undefined behaviour.
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<int>(v);
}

// Closes the file on every way out of a block, early error returns included. It owns the pointer,
// so copying is disabled: two owners would close the same file twice.
class FileCloser {
 public:
  explicit FileCloser(FILE* f) : file(f) {}
  ~FileCloser() { if (file) std::fclose(file); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  FILE* file;
};

}  // namespace

void splitWhitespace(const std::string& text, Table<std::string>& out) {
  out.setCount(0);
  size_t i = 0, n = text.size();
  while (i < n) {
    while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < n && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) append(out, text.substr(start, i - start));
  }
}

// A token that is not a number becomes 0.0 and parsing goes on, so out has one value per token and
// only the return value tells of the failure. The decimal point follows the C locale, which is why
// readLensProfile holds a CLocaleGuard while calling this.
bool parseDoubles(const Table<std::string>& tokens, Table<double>& out) {
  out.setCount(0);
  bool ok = true;
  for (int i = 0; i < tokens.count; ++i) {
    double value = 0.0;
    if (std::sscanf(tokens[i].c_str(), "%lf", &value) != 1) {
      value = 0.0;
      ok = false;
    }
    append(out, value);
  }
  return ok;
}

// Sorts the caller's table in place. NaN is ordered after the numbers, because a plain < would not
// give std::sort a valid ordering. For 1, 2, 3 and 10 the result is (2 + 3) * 0.5 = 2.5.
double median(Table<double>& values) {
  const int n = values.count;
  if (n == 0) return 0.0;
  std::sort(&values[0], &values[0] + n,
            [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

ErrorChain MeasuredCameraDistortion::init(const char* path) {
  char line[1024];
  bool isProfile = false;
  {
    FileCloser file(uniFopen(path, "r"));
    if (!file.file) return makeError(kInit, -1, "Cannot open input file `%s'", path);
    // An empty file is not taken for a profile; it goes on to readLensProfile, which answers
    // "Short read". The block closes this handle before the chosen reader opens the path again.
    isProfile = std::fgets(line, sizeof line, file.file) && std::strncmp(line, "version", 7) == 0;
  }
  if (isProfile) return loadDistortionProfile(path, profile);
  GridPointTable points(100);
  ErrorChain result = readLensProfile(path, points);
  if (result.isError()) return result;
  fitMeasuredDistortion(*this, points, false, false);
  return ErrorChain();
}

// On success the points are centred on the screen centre, with half the screen diagonal as the
// unit. After an error the table may hold the rows read so far, so it must not be used.
ErrorChain MeasuredCameraDistortion::readLensProfile(const char* path, Table<GridPoint>& points) {
  points.setCount(0);
  CLocaleGuard cLocale;
  DVector2 topLeft{0.0, 0.0}, bottomRight{0.0, 0.0};
  {
    FileCloser file(uniFopen(path, "r"));
    if (!file.file) return makeError(kRead, -1, "Cannot open input file `%s'", path);
    std::string line;
    if (!readLine(file.file, line)) return makeError(kRead, -2, "Short read");
    if (line.find("LensProfile") == std::string::npos) return makeError(kRead, -3, "Format not recognized");
    int lineNumber = 1;
    int colX = -1, colY = -1, colScrX = -1, colScrY = -1, colDstX = -1, colDstY = -1;
    int columns = 0;
    bool haveFormat = false, inData = false;
    Table<std::string> tokens;
    Table<double> values;
    while (readLine(file.file, line)) {
      ++lineNumber;
      // The first line without a colon starts the data. From then on colons are not looked for, so
      // no header field can follow the rows.
      const size_t colon = inData ? std::string::npos : line.find(':');
      if (!inData && colon != std::string::npos) {
        const std::string name = line.substr(0, colon);
        splitWhitespace(line.substr(colon + 1), tokens);
        if (name == "Format") {
          if (!parseDoubles(tokens, values))
            return makeError(kRead, -8, "Bad floating-point number in `Format:' line");
          if (values.count != 4) return makeError(kRead, -5, "Bad format of `Format:' line");
          topLeft = DVector2{values[0], values[1]};
          bottomRight = DVector2{values[2], values[3]};
          if (topLeft.x != 0.0 || topLeft.y != 0.0) traceFit("top-left of screen is not (0, 0)!\n");
          haveFormat = true;
        } else if (name == "Arry") {
          if (!parseDoubles(tokens, values))
            return makeError(kRead, -8, "Bad floating-point number in `Format:' line");
          if (values.count == 4) {
            // These limits name the outer grid lines, which gridPointsError leaves out when
            // skipOuterGridLines is set.
            minGridX = truncToInt(values[0]);
            minGridY = truncToInt(values[1]);
            maxGridX = truncToInt(values[2]);
            maxGridY = truncToInt(values[3]);
          }
        } else if (name == "Data") {
          if (tokens.count > kMaxColumns) return makeError(kRead, -12, "Too many dataItems: %d\n", tokens.count);
          // A repeated Data line replaces the columns of the earlier one.
          colX = colY = colScrX = colScrY = colDstX = colDstY = -1;
          for (int i = 0; i < tokens.count; ++i) {
            const std::string& c = tokens[i];
            if (c == "X") colX = i;
            else if (c == "Y") colY = i;
            else if (c == "scrPosX") colScrX = i;
            else if (c == "scrPosY") colScrY = i;
            else if (c == "dstPosX") colDstX = i;
            else if (c == "dstPosY") colDstY = i;
          }
          columns = tokens.count;
        } else {
          traceFit("Unrecognized field: %s\n", name.c_str());
        }
        continue;
      }
      if (!inData) {
        if (colX < 0 || colY < 0 || colScrX < 0 || colScrY < 0 || colDstX < 0 || colDstY < 0)
          return makeError(kRead, -4, "Bad format, `Data:' line contains insufficient info!");
        if (!haveFormat) return makeError(kRead, -5, "Bad format, `Format:' line was not present");
        inData = true;
      }
      splitWhitespace(line, tokens);
      if (!parseDoubles(tokens, values))
        return makeError(kRead, -8, "Bad floating-point number at line #%d", lineNumber);
      // The column indexes are all below columns, so this check must come before values is
      // indexed. A blank row has 0 values and is refused too.
      if (values.count != columns)
        return makeError(kRead, -13, "Error on line %d: expected %d doubles, got %d", lineNumber, columns,
                         values.count);
      GridPoint p;
      p.gridX = truncToInt(values[colX]);
      p.gridY = truncToInt(values[colY]);
      p.measured = DVector2{values[colScrX], values[colScrY]};
      p.ideal = DVector2{values[colDstX], values[colDstY]};
      append(points, p);
    }
  }

  if (points.count <= 4) return makeError(kRead, -14, "Too little data points given");
  traceFit("Got %d data points\n", points.count);

  // The first point at grid (0, 0) anchors the centring. Its presence also means that xs and ys
  // below hold at least one value each.
  int central = -1;
  for (int i = 0; i < points.count && central < 0; ++i)
    if (points[i].gridX == 0 && points[i].gridY == 0) central = i;
  if (central < 0) return makeError(kRead, -15, "The central grid point (0, 0) was not present");
  const DVector2 screenCenter{(topLeft.x + bottomRight.x) * 0.5, (topLeft.y + bottomRight.y) * 0.5};
  // The shift aims at this point's ideal position, not at the screen centre; a difference between
  // the two is only traced.
  const DVector2 expected = points[central].ideal;
  if (expected.x != screenCenter.x || expected.y != screenCenter.y)
    traceFit("expected center (%.2lf, %.2lf) does not coincide with center-of-screen. Something strange happens "
             "probably\n", expected.x, expected.y);

  Table<double> xs, ys;
  // Medians over the whole central column and row keep one badly measured point from setting the
  // shift. With an ideal x of 960 and a median x of 957.5, every measured x gets 2.5 added.
  for (int i = 0; i < points.count; ++i) {
    if (points[i].gridX == 0) append(xs, points[i].measured.x);
    if (points[i].gridY == 0) append(ys, points[i].measured.y);
  }
  centerOffset = DVector2{expected.x - median(xs), expected.y - median(ys)};
  traceFit("applying expected-to-distorted centers offset of (%.2lf, %.2lf) to all data points.\n", centerOffset.x,
           centerOffset.y);
  for (int i = 0; i < points.count; ++i) {
    points[i].measured.x += centerOffset.x;
    points[i].measured.y += centerOffset.y;
  }

  // For a screen from (0, 0) to (1600, 1200) the centre is (800, 600) and r is 1000, so the corner
  // (1600, 1200) becomes (0.8, 0.6), at distance 1.
  const double dx = bottomRight.x - screenCenter.x, dy = bottomRight.y - screenCenter.y;
  const double r = std::sqrt(dx * dx + dy * dy);
  if (r == 0.0) return makeError(kRead, -21, "Screen size is zero");
  for (int i = 0; i < points.count; ++i) {
    GridPoint& p = points[i];
    p.measured = DVector2{(p.measured.x - screenCenter.x) / r, (p.measured.y - screenCenter.y) / r};
    p.ideal = DVector2{(p.ideal.x - screenCenter.x) / r, (p.ideal.y - screenCenter.y) / r};
  }
  // The offset was found in screen units and must be scaled like the points to stay comparable
  // with them.
  centerOffset = DVector2{centerOffset.x / r, centerOffset.y / r};

  Table<double> angles;
  for (int i = 0; i < points.count; ++i) {
    const GridPoint& p = points[i];
    // A point whose ideal position is the centre has no direction, so its angle would say nothing
    // about rotation.
    if (p.ideal.x == 0.0 && p.ideal.y == 0.0) continue;
    append(angles, std::atan2(p.ideal.y, p.ideal.x) - std::atan2(p.measured.y, p.measured.x));
  }
  // The median limits the pull of odd points, such as one whose two angles lie on either side of
  // the 180 degree seam and so differ by nearly 360.
  const double a = median(angles);
  traceFit("applying norming rotation of %.3lf degrees\n", a / 3.1415927410125732 * 180.0);
  const double c = std::cos(a), s = std::sin(a);
  // Turns the measured points about the screen centre towards the ideal ones: with ideal angles of
  // 10 degrees and measured ones of 8, a is +2 degrees.
  for (int i = 0; i < points.count; ++i) {
    const DVector2 m = points[i].measured;
    points[i].measured = DVector2{m.x * c - m.y * s, m.x * s + m.y * c};
  }
  return ErrorChain();
}

}  // namespace QUtils
