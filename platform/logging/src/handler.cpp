/*
 * Takes records from the loggers and writes them out. handle runs the filters first, without the
 * output lock, then calls emit under it, so that lines sent through one handler by several threads
 * do not mix. Filter lists are replaced whole rather than edited, which lets a running handle keep
 * the list it started with. StreamHandler formats and writes in emit, and reports a failure on
 * std::cerr instead of passing it to the code that logs, except for cancellation.
 */
#include "logging/handler.hpp"

#include "velk/errors.hpp"
#include "velk/text.hpp"

#include <algorithm>
#include <iostream>

namespace velk::logging {
namespace {

const Formatter& default_formatter() {
    static const auto* f = new Formatter();
    return *f;
}

}  // namespace

// Filters are compared by pointer and each call makes a new one, so keep the result to remove it
// later; wrapping one function twice gives two filters.
std::shared_ptr<Filter> make_filter(std::function<bool(LogRecord&)> fn) {
    struct FnFilter : Filter {
        std::function<bool(LogRecord&)> fn;
        explicit FnFilter(std::function<bool(LogRecord&)> f) : fn(std::move(f)) {}
        bool filter(LogRecord& record) override { return fn(record); }
    };
    return std::make_shared<FnFilter>(std::move(fn));
}

Handler::Handler(int level)
    : level_(level), filters_(std::make_shared<const std::vector<std::shared_ptr<Filter>>>()) {}

Handler::~Handler() = default;

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter) {
    std::lock_guard guard(lock_);
    formatter_ = std::move(formatter);
}

std::shared_ptr<const Formatter> Handler::formatter() const {
    std::lock_guard guard(lock_);
    return formatter_;
}

void Handler::add_filter(std::shared_ptr<Filter> filter) {
    std::lock_guard guard(filters_lock_);
    if (std::find(filters_->begin(), filters_->end(), filter) != filters_->end()) return;
    auto next = std::make_shared<std::vector<std::shared_ptr<Filter>>>(*filters_);
    next->push_back(std::move(filter));
    filters_ = std::move(next);
}

void Handler::remove_filter(const std::shared_ptr<Filter>& filter) {
    std::lock_guard guard(filters_lock_);
    auto next = std::make_shared<std::vector<std::shared_ptr<Filter>>>(*filters_);
    next->erase(std::remove(next->begin(), next->end(), filter), next->end());
    filters_ = std::move(next);
}

bool Handler::handle(LogRecord& record) {
    std::shared_ptr<const std::vector<std::shared_ptr<Filter>>> filters;
    {
        std::lock_guard guard(filters_lock_);
        filters = filters_;
    }
    for (const auto& f : *filters)
        if (!f->filter(record)) return false;
    // StreamHandler's emit calls format, which takes lock_ again on the same thread, so the mutex
    // has to be recursive.
    std::lock_guard guard(lock_);
    emit(record);
    return true;
}

void Handler::handle_error(const LogRecord& record, const std::exception_ptr& error) {
    std::string text = "--- Logging error ---\n";
    text += format_exception_text(error);
    // The raw message is used, since formatting may be what failed.
    text += "Message: " + velk::py_repr_str(record.msg) + "\nArguments: ()\n";
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr.flush();
}

std::string Handler::format(LogRecord& record) const {
    std::shared_ptr<const Formatter> f;
    {
        std::lock_guard guard(lock_);
        f = formatter_;
    }
    return f ? f->format(record) : default_formatter().format(record);
}

StreamHandler::StreamHandler() : stream_(&std::cerr) {}

StreamHandler::StreamHandler(std::ostream& stream) : stream_(&stream) {}

void StreamHandler::emit(LogRecord& record) {
    try {
        std::string line = format(record);
        line += terminator_;
        stream_->write(line.data(), static_cast<std::streamsize>(line.size()));
        stream_->flush();
    } catch (...) {
        // Cancellation has to reach the caller, so it is not reported as a logging error.
        if (velk::is_cancellation(std::current_exception())) throw;
        handle_error(record, std::current_exception());
    }
}

// Returns the previous stream so the caller can restore it. Only a pointer is kept, so the new
// stream has to outlive its use here.
std::ostream& StreamHandler::set_stream(std::ostream& stream) {
    std::lock_guard guard(lock());
    std::ostream* old = stream_;
    stream_ = &stream;
    return *old;
}

std::ostream& StreamHandler::stream() const {
    std::lock_guard guard(lock());
    return *stream_;
}

void StreamHandler::set_terminator(std::string terminator) {
    std::lock_guard guard(lock());
    terminator_ = std::move(terminator);
}

}  // namespace velk::logging
