// The pairing prompt on the desktop: see velmora_host/pairing_prompt.h.
//
// One thread of its own takes the transport's events and the user's choices in order: it
// shows and closes the prompts (a notification, or a window made on the UI thread) and
// hands a choice to the transport as ctl accept or reject would, so neither the transport's
// threads, the bus's thread nor the UI thread ever waits on the other.
#include "velmora_host/pairing_prompt.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <log4cplus/loggingmacros.h>

#include "hostapi/duilib.h"
#include "hostapi/win32.h"
#include "hostsim/ui_thread.h"
#include "notifybus.h"
#include "velmora_host/kdeconnect_live.h"
#include "velmora_host/session.h"

namespace velmora {
namespace host {

namespace {

constexpr const wchar_t* kLayout = L"../../res/layout/VelmoraHost/VelmoraPairingPrompt.xml";
constexpr int kKeyLineHeight = 26;  // the key's line and the gap before it, in design pixels
constexpr std::size_t kMaxQueued = 256;

std::wstring W(const std::string& text) { return Widen(text); }

void Decide(const std::string& id, bool accept);

// The toolkit window of one device's prompt. Made, changed and closed on the UI thread.
class PairingWindow : public DuiLib::WindowImplBase {
public:
    PairingWindow(std::string id, PairingTexts texts) : id_(std::move(id)), texts_(std::move(texts)) {}

    const std::string& Id() const { return id_; }
    void Show() {
        HWND hwnd = Create(nullptr, L"Velmora pairing request", WS_POPUP, WS_EX_TOOLWINDOW | WS_EX_TOPMOST);
        if (hwnd == nullptr) {
            delete this;  // no window, so no final message
            return;
        }
        Place();
        SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
        ShowWindow(true, false);  // a question on the desktop takes no keyboard
    }
    // Answered or gone: queued, so it never goes inside its own handler.
    void Dismiss() {
        if (!closing_) {
            closing_ = true;
            Close();
        }
    }

protected:
    LPCTSTR GetWindowClassName() const override { return L"VelmoraPairingPrompt"; }
    DuiLib::CDuiString GetSkinFile() override { return kLayout; }
    void InitWindow() override {
        Set(L"Velmora_pair_title", texts_.summary);
        Set(L"Velmora_pair_device", texts_.device);
        if (DuiLib::CControlUI* key = m_pm.FindControl(L"Velmora_pair_key")) {
            key->SetText(W(texts_.key).c_str());
            key->SetVisible(!texts_.key.empty());
        }
    }
    void Notify(DuiLib::TNotifyUI& msg) override {
        if (msg.sType != L"click" || msg.pSender == nullptr || closing_) return;
        const std::wstring name = msg.pSender->GetName().str();
        if (name == L"Velmora_pair_accept" || name == L"Velmora_pair_reject") {
            Decide(id_, name == L"Velmora_pair_accept");
            Dismiss();
        }
    }
    void OnFinalMessage(HWND) override;

private:
    void Set(const wchar_t* control, const std::string& text) {
        if (DuiLib::CControlUI* c = m_pm.FindControl(control)) c->SetText(W(text).c_str());
    }
    // At the bottom right of the work area, shorter without a key.
    void Place() {
        HWND hwnd = GetHWND();
        RECT work{0, 0, 0, 0};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        RECT rc = GetRect();
        const int width = rc.right - rc.left;
        int height = rc.bottom - rc.top;
        if (texts_.key.empty()) {
            height -= DuiLib::CResourceManager::GetInstance()->Scale(kKeyLineHeight);
        }
        MoveWindow(hwnd, work.right - width, work.bottom - height, width, height, TRUE);
    }

    std::string id_;
    PairingTexts texts_;
    bool closing_ = false;
};

// UI thread only: the window of each device's prompt.
std::map<std::string, PairingWindow*>& Windows() {
    static auto* windows = new std::map<std::string, PairingWindow*>();
    return *windows;
}

void PairingWindow::OnFinalMessage(HWND) {
    auto& windows = Windows();
    const auto it = windows.find(id_);
    if (it != windows.end() && it->second == this) windows.erase(it);
    delete this;
}

void CloseWindowOf(const std::string& id) {
    auto& windows = Windows();
    const auto it = windows.find(id);
    if (it != windows.end()) {
        PairingWindow* window = it->second;
        windows.erase(it);
        window->Dismiss();
    }
}

// The prompts' thread and what it owns. Lives for the process once made: events may come
// late from the transport's threads.
struct Prompter {
    std::mutex mutex;  // a leaf: guards jobs, running and stop
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool running = false, stop = false;
    std::thread thread;
    log4cplus::Logger log = log4cplus::Logger::getRoot();
    std::unique_ptr<notifybus::Prompts> prompts;  // Owned; null: the toolkit window

    void Push(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!running || stop) return;
            if (jobs.size() >= kMaxQueued) {
                LOG4CPLUS_WARN(log, LOG4CPLUS_TEXT("pairing prompt: too many events wait; one dropped"));
                return;
            }
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }

    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stop || !jobs.empty(); });
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }

    void Show(const farlink::KdePairingEvent& event) {
        const PairingTexts texts = PairingPromptTexts(event);
        LOG4CPLUS_INFO(log, LOG4CPLUS_STRING_TO_TSTRING("pairing prompt shown for " + event.id +
                                                        (prompts ? " (the notification server's)" : " (a window)")));
        if (prompts) {
            notifybus::Prompts::Prompt prompt;
            prompt.key = event.id;
            prompt.summary = texts.summary;
            prompt.body = texts.who + (texts.key.empty() ? "" : "\n" + texts.key);
            prompt.actions = {{"accept", "Accept"}, {"reject", "Reject"}};
            prompts->Show(std::move(prompt));
            return;
        }
        hostsim::PostToUi([id = event.id, texts] {
            CloseWindowOf(id);  // a second request replaces the first one's prompt
            auto* window = new PairingWindow(id, texts);
            Windows()[id] = window;
            window->Show();
        });
    }

    void Close(const farlink::KdePairingEvent& event) {
        LOG4CPLUS_INFO(log, LOG4CPLUS_STRING_TO_TSTRING("pairing prompt for " + event.id + " closed (" +
                                                        event.outcome + ")"));
        if (prompts) {
            prompts->Close(event.id);
            return;
        }
        hostsim::PostToUi([id = event.id] { CloseWindowOf(id); });
    }
};

Prompter& P() {
    static auto* prompter = new Prompter();
    return *prompter;
}

void Decide(const std::string& id, bool accept) {
    P().Push([id, accept] {
        const farlink::KdeResult r = accept ? AcceptKdeConnectDevice(id) : RejectKdeConnectDevice(id);
        Prompter& p = P();
        const std::string line = std::string("pairing prompt: ") + (accept ? "accept " : "reject ") + id + ": " + r.text;
        if (r.ok) {
            LOG4CPLUS_INFO(p.log, LOG4CPLUS_STRING_TO_TSTRING(line));
        } else {
            LOG4CPLUS_WARN(p.log, LOG4CPLUS_STRING_TO_TSTRING(line));
        }
    });
}

}  // namespace

PairingTexts PairingPromptTexts(const farlink::KdePairingEvent& event) {
    PairingTexts texts;
    const bool named = !event.name.empty() && event.name != event.id;
    texts.summary = "Pairing request from " + (named ? event.name : event.id);
    texts.who = (named ? event.name + " (" + event.id + ")" : event.id) + " asks to pair with this PC.";
    texts.device = "Device id: " + event.id;
    if (!event.verificationKey.empty()) {
        texts.key = "Verification key: " + event.verificationKey;
    }
    return texts;
}

void StartPairingPrompts(bool useServer, log4cplus::Logger log) {
    Prompter& p = P();
    std::unique_ptr<notifybus::Prompts> prompts;
    if (useServer) {
        notifybus::Prompts::Options options;
        options.log = [log](int level, const std::string& line) {
            log4cplus::Logger logger = log;
            if (logger.isEnabledFor(level)) {
                logger.forcedLog(level, LOG4CPLUS_STRING_TO_TSTRING(line));
            }
        };
        options.chosen = [](const std::string& key, const std::string& action) { Decide(key, action == "accept"); };
        std::string why;
        prompts = notifybus::Prompts::Start(options, &why);
        if (!prompts) {
            LOG4CPLUS_INFO(log, LOG4CPLUS_STRING_TO_TSTRING("pairing prompts in a window of their own: " + why));
        }
    }
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.running) return;
    p.log = log;
    p.prompts = std::move(prompts);
    p.stop = false;
    p.running = true;
    p.thread = std::thread([&p] { p.Run(); });
}

void OnPairingEvent(const farlink::KdePairingEvent& event) {
    Prompter& p = P();
    p.Push([event, &p] {
        if (event.asked) {
            p.Show(event);
        } else {
            p.Close(event);
        }
    });
}

void StopPairingPrompts() {
    Prompter& p = P();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (!p.running) return;
        p.stop = true;
    }
    p.wake.notify_one();
    p.thread.join();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.running = false;
        p.jobs.clear();
    }
    if (p.prompts) {
        p.prompts->Stop();  // closes what it still shows
        p.prompts.reset();
    }
    hostsim::PostToUi([] {
        while (!Windows().empty()) CloseWindowOf(Windows().begin()->first);
    });
}

}  // namespace host
}  // namespace velmora
