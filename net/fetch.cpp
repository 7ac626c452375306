/*
 * Runs one GET through a Request whose session, connection and request handles are closed when it
 * leaves scope. send opens each handle and sends in turn, asking the context before each step.
 * Then either the body is read in 64-byte pieces up to maxBytes, or (in "meret" mode) only
 * Content-Length is read into a text target. The outcome goes into FetchContext: status, whether a
 * failure may pass, Retry-After, complete and overLimit. yield runs between steps and reads, and
 * what it handles may start another fetch, so each call keeps its read state on its own stack.
 */
#include "net/fetch.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

#include "net/codepage.h"
#include "net/url.h"

namespace net {
namespace {

void yieldTo(const FetchContext& ctx) {
  if (ctx.yield) ctx.yield();
}

// Keeps the caption when the context has no size label, so fetchText reads the header the same way
// either way.
class LocalTarget final : public TextTarget {
 public:
  void setCaption(const QString& text) override { text_ = text; }
  QString caption() const override { return text_; }

 private:
  QString text_;
};

// Read state of one transfer; every transfer has its own so nested ones never disturb it.
struct ReadState {
  bool readMore = false;
  char readBuffer[64] = {};
  std::int32_t bytesRead = 0;
};

void queryHeader(HINTERNET request, TextTarget& target, std::uint32_t infoLevel, bool& ok) {
  char buffer[1024] = {};
  std::uint32_t length = sizeof buffer;
  std::uint32_t index = 0;
  ok = HttpQueryInfoA(request, infoLevel, buffer, &length, &index);
  // A failed query clears the caption, so text from an earlier fetch does not remain.
  if (!ok) {
    target.setCaption(QString());
    return;
  }
  // strnlen bounds the length to the buffer even when no terminator is present.
  target.setCaption(fromCp1250(buffer, int(strnlen(buffer, sizeof buffer))));
}

}  // namespace

bool Request::send(const QString& agent, const QString& url, const QString& referrer,
                   const QByteArray& headerLines, const std::function<bool()>& beforeStep) {
  // Drops any handles from an earlier send before opening new ones.
  close();
  const QByteArray agent8 = toCp1250(agent);
  const QByteArray host = toCp1250(urlHost(url));
  const QByteArray path = toCp1250(urlPath(url));
  const QByteArray ref = toCp1250(referrer);
  // A false return leaves the handles opened so far to close() or the destructor.
  if (!beforeStep()) return false;
  *slots_.session =
      InternetOpenA(agent8.constData(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!beforeStep()) return false;
  *slots_.connect = InternetConnectA(*slots_.session, host.constData(), INTERNET_DEFAULT_HTTP_PORT,
                                     nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  if (!beforeStep()) return false;
  *slots_.request =
      HttpOpenRequestA(*slots_.connect, "GET", path.constData(), "HTTP/1.0", ref.constData(),
                       nullptr, INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION, 0);
  if (!beforeStep()) return false;
  // True only when an answer's headers arrived.
  return HttpSendRequestA(*slots_.request,
                          headerLines.isEmpty() ? nullptr : headerLines.constData(),
                          std::uint32_t(headerLines.size()), nullptr, 0);
}

QByteArray Request::header(const char* name) const {
  const QList<QByteArray> lines = headerLines(name);
  return lines.isEmpty() ? QByteArray() : lines.front();
}

QList<QByteArray> Request::headerLines(const char* name) const {
  QList<QByteArray> lines;
  for (std::uint32_t index = 0; lines.size() < 16;) {
    char buffer[1024] = {};
    // The query reads the header name from the buffer and overwrites it with the value, so the
    // name is copied in again each round. The query also advances index to the next line of that
    // name.
    std::strncpy(buffer, name, sizeof buffer - 1);
    std::uint32_t length = sizeof buffer;
    if (!HttpQueryInfoA(*slots_.request, HTTP_QUERY_CUSTOM, buffer, &length, &index)) break;
    lines << QByteArray(buffer, qsizetype(strnlen(buffer, sizeof buffer)));
  }
  return lines;
}

int Request::status() const {
  char buffer[16] = {};
  std::uint32_t length = sizeof buffer;
  std::uint32_t index = 0;
  // Fails before headers arrive, giving 0.
  if (!HttpQueryInfoA(*slots_.request, HTTP_QUERY_STATUS_CODE, buffer, &length, &index)) return 0;
  return std::atoi(buffer);
}

std::optional<std::uint64_t> Request::contentLength() const {
  return decimal(header("Content-Length"));
}

bool Request::read(char* buffer, std::uint32_t size, std::uint32_t& got) const {
  // Reset first so a failed read reports no bytes.
  got = 0;
  return InternetReadFile(*slots_.request, buffer, size, &got);
}

bool Request::view(const char*& data, std::uint32_t size, std::uint32_t& got) const {
  got = 0;
  return readView(*slots_.request, &data, size, &got);
}

void Request::close() {
  // Zeroed once closed, so a later close can never hit a handle handed out again.
  for (HINTERNET* h : {slots_.request, slots_.connect, slots_.session}) {
    // Handles go request first, then connection, then session. A slot already 0 is simply refused
    // by the layer.
    InternetCloseHandle(*h);
    *h = 0;
  }
}

std::optional<std::uint64_t> decimal(const QByteArray& digits) {
  const QByteArray d = digits.trimmed();
  // At most 18 digits, so the value always fits in 64 bits. Signs, inner spaces and exponents are
  // refused: " 1024 " gives 1024, "1e3" gives nullopt.
  if (d.isEmpty() || d.size() > 18) return std::nullopt;
  for (const char c : d)
    if (c < '0' || c > '9') return std::nullopt;
  return d.toULongLong();
}

std::optional<std::int64_t> httpDate(const QByteArray& text) {
  const QByteArray t = text.trimmed();
  if (t.isEmpty() || t.size() > 64) return std::nullopt;
  // curl_getdate returns -1 for text it cannot read.
  const time_t when = curl_getdate(t.constData(), nullptr);
  return when == -1 ? std::nullopt : std::optional<std::int64_t>(when);
}

namespace {

// Before each network step the window handles what is pending: a stop ends it there.
std::function<bool()> stepsOf(const FetchContext& ctx) {
  // Captures ctx by reference, so the function is valid only while ctx lives, as within one fetch
  // call. With no beforeStep it yields and always goes on.
  return [&ctx] {
    if (ctx.beforeStep) return ctx.beforeStep();
    yieldTo(ctx);
    return true;
  };
}

void noteAnswer(FetchContext& ctx, const Request& r, bool answered) {
  ctx.status = answered ? r.status() : 0;
  // Only a missing answer is judged here; readBody judges again if the body read fails.
  ctx.mayPass = !answered && r.failureMayPass();
  ctx.retryAfter = answered ? r.header("Retry-After") : QByteArray();
}

// Own state per call: a fetch run from inside one of the yields below must not touch
// this one's buffer.
QByteArray readBody(FetchContext& ctx, const Request& request, bool answered) {
  ReadState state;
  QByteArray body;
  // Reserved once: growing by doubling could hold twice the bound. Untouched pages of
  // a large reservation cost no memory.
  body.reserve(qsizetype(ctx.maxBytes) + qsizetype(sizeof state.readBuffer));
  bool lastReadOk = false;  // the loop ends on a failed read, at a clean end or at the bound
  ctx.overLimit = false;
  state.readMore = true;
  // A failed read stops the loop. A successful read of 0 bytes is the clean end.
  while (state.readMore) {
    std::memset(state.readBuffer, ' ', sizeof state.readBuffer);
    std::uint32_t got = 0;
    const bool ok = request.read(state.readBuffer, sizeof state.readBuffer, got);
    lastReadOk = ok;
    state.bytesRead = ok ? std::int32_t(got) : 0;
    state.readMore = ok;
    yieldTo(ctx);
    body.append(state.readBuffer, state.bytesRead);
    if (state.bytesRead == 0) state.readMore = false;
    // Example: with maxBytes 100, two full reads hold 128 bytes, which is cut to 100 and marked
    // over the limit.
    if (std::size_t(body.size()) > ctx.maxBytes) {
      body.truncate(qsizetype(ctx.maxBytes));
      ctx.overLimit = true;
      break;
    }
  }
  // Complete only for an answer whose body ended with a successful read within the bound.
  ctx.complete = answered && lastReadOk && !ctx.overLimit;
  if (!lastReadOk && answered) ctx.mayPass = request.failureMayPass();
  return body;
}

}  // namespace

QByteArray fetchBytes(FetchContext& ctx, const QString& url, const QString& referrer) {
  Request r;
  const bool answered = r.send(ctx.agentName, url, referrer, {}, stepsOf(ctx));
  yieldTo(ctx);
  noteAnswer(ctx, r, answered);
  const QByteArray body = readBody(ctx, r, answered);
  yieldTo(ctx);
  return body;  // closed on the way out
}

QString fetchText(FetchContext& ctx, const QString& mode, const QString& url,
                  const QString& referrer) {
  // Exact, case-sensitive match.
  if (mode != QLatin1String("meret"))
    return fromCp1250(fetchBytes(ctx, url, referrer));  // one byte per character

  Request r;
  const bool answered = r.send(ctx.agentName, url, referrer, {}, stepsOf(ctx));
  yieldTo(ctx);
  noteAnswer(ctx, r, answered);
  LocalTarget local;
  TextTarget& target = ctx.sizeLabel ? *ctx.sizeLabel : local;
  bool ok = false;
  queryHeader(r.handle(), target, HTTP_QUERY_CONTENT_LENGTH, ok);
  yieldTo(ctx);
  const QString result = target.caption();
  // No body is read in this mode, so any answer counts as complete.
  ctx.complete = answered;
  ctx.overLimit = false;
  yieldTo(ctx);
  return result;
}

}  // namespace net
