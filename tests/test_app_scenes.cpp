// The whole program on scripted scenes: the passes run in this process on the host services, one every
// 200 ms of a clock the test drives for the program and the scene alike, each on the scene frozen at the
// moment the pass starts, and what the program tracks, measures, sends and draws is held against the
// script. However long a pass takes on the machine, the program sees the pace it has on a camera. One
// scene per process (CTest runs every test in a process of its own).
#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AppConfig.h"
#include "AppEvents.h"
#include "AppFindings.h"
#include "AppOverlay.h"
#include "HostScene.h"
#include "ProgramRun.h"
#include "appMain.h"
#include "host/axevent_host.h"
#include "host/axoverlay_host.h"
#include "host/vdostream_host.h"

namespace {

// Rules: running (3 s), sitting and lying down (1 s), both arms up (1 s); boxes and skeletons drawn.
const char* const kConfig =
    "2\n0\n0.5\n8\n0 0 1\n1 1 3\n1 2 1\n0 3 2\n0 4 1\n1 5 1\n0 6 1\n0 7 1\n1 0 0 0 1 \n0 0 0 0 0 0 1 1 0 \n0\n";

struct EventChange {
    std::string title;
    bool active;
    int pass;
};

// What a pass left behind for one tracked person.
struct Seen {
    int id;
    Velmor::FRectangle box;
    int classID;
    Velmor::FPoint world;
};

// The program's clock while a scene runs.
Velmor::TimePoint g_programTime;

class SceneRun {
public:
    SceneRun(const std::string& script) {
        static bool used = false;
        if (used) throw std::logic_error("one scene per process");
        used = true;
        std::string why;
        if (!hostscene::parseScene(script, _scene, why)) throw std::invalid_argument(why);
        _run.writeFile("hostplatform/scene.txt", script);
        _run.writeFile("localdata/Kinetra.conf", kConfig);
        _run.writeFile("hostplatform/overlay.conf", "max_resolution = 1920x1080\nstream = 800x450\nkeep = 2\nevery = 1\n");
        if (chdir(_run.dir().path().c_str()) != 0) throw std::runtime_error("no scratch folder");
        setenv("HOST_PLATFORM_DIR", _run.hostDir().c_str(), 1);
        axoverlayHostReloadConfig();  // the program's overlay started the service before the folder was set
        vdoHostSetSceneTime(0);
        // As the program's main does, without its loop and web thread.
        Velmor::useLogger(g_Logger);
        init_ai();
        g_AppConfig.initialize();
        g_pAppOverlayManager->initialize();
        init_3D();
    }

    const hostscene::Scene& scene() const { return _scene; }

    // Runs that many seconds of passes at the program's pace, 200 ms apart on the program's clock and the
    // scene's. `after` looks at the program after each pass.
    template <typename After>
    void run(double seconds, After after) {
        const Velmor::TimePoint start = Velmor::now();
        g_programTime = start;
        Velmor::setNowSource([] { return g_programTime; });
        for (int k = 0; k * 0.2 < seconds; ++k) {
            g_programTime = start + std::chrono::milliseconds(200 * k);
            _times.push_back(0.2 * k);
            vdoHostSetSceneTime(_times.back());
            runAnalysisPipeline();
            collectEvents(k);
            std::vector<Seen> seen;
            for (const Kinetra::FindingsHistory& history : g_FindingsManager) {
                const Kinetra::Finding& f = history.getLatestFinding();
                seen.push_back({f.id, f.detect.fallenPeopleDetection.boundingBox, f.detect.fallenPeopleDetection.classID,
                                f.worldLocation});
            }
            after(k, seen);
        }
        Velmor::setNowSource(nullptr);
    }

    const std::vector<EventChange>& events() const { return _events; }
    // Scene seconds shown to the pass.
    double time(int pass) const { return _times.at(pass); }
    int passes() const { return static_cast<int>(_times.size()); }
    bool present(size_t person, int pass) const { return hostscene::personAt(_scene.people[person], time(pass)).present; }

    // The script's person whose feet the box holds, if any.
    std::optional<size_t> personIn(const Velmor::FRectangle& box, int pass) const {
        for (size_t p = 0; p < _scene.people.size(); ++p) {
            const hostscene::PersonState s = hostscene::personAt(_scene.people[p], time(pass));
            double u = 0, v = 0;
            if (s.present && hostscene::project(_scene.camera, {s.x, s.y, 0}, u, v) &&
                u >= box.x - 4 && u <= box.x + box.width + 4 && v >= box.y - 4 && v <= box.y + box.height + 12)
                return p;
        }
        return std::nullopt;
    }

private:
    void collectEvents(int pass) {
        for (; _records < axeventHostRecordCount(); ++_records) {
            gchar* raw = axeventHostRecord(_records);
            const std::string line = raw ? raw : "";
            g_free(raw);
            int id = 0;
            if (std::sscanf(line.c_str(), "DECLARE %d", &id) == 1) {
                // ...(nice "VELMOR Kinetra" "<title>")
                const size_t end = line.rfind("\")");
                const size_t start = line.rfind('"', end - 1);
                _titles[id] = line.substr(start + 1, end - start - 1);
            } else if (std::sscanf(line.c_str(), "SEND %d", &id) == 1) {
                _events.push_back({_titles[id], line.find("active=true") != std::string::npos, pass});
            }
        }
    }

    hostscene::Scene _scene;
    ProgramRun _run;
    size_t _records = 0;
    std::map<int, std::string> _titles;
    std::vector<EventChange> _events;
    std::vector<double> _times;
};

std::string describe(const SceneRun& run) {
    std::string text;
    for (const EventChange& e : run.events())
        text += e.title + (e.active ? " on at " : " off at ") + std::to_string(run.time(e.pass)) + " s\n";
    return text;
}

// The first pass that shows the scene at or after that time.
int passAt(const SceneRun& run, double seconds) {
    int pass = 0;
    while (pass < run.passes() && run.time(pass) < seconds) ++pass;
    return pass;
}

// When the script changes what a rule sees.
struct Change {
    double at;            // scene seconds
    double ruleSeconds;   // how long the rule wants the new state to last
    int passes;           // passes of averaging and agreement the program adds
};

// The title is switched on once within the `on` change's delay and, when `off` is given, off once within
// its delay. The program's delays are passes (histories, averages) plus the rule's seconds.
void expectEvent(const SceneRun& run, const std::string& title, Change on, std::optional<Change> off = std::nullopt) {
    std::vector<EventChange> mine;
    for (const EventChange& e : run.events())
        if (e.title == title) mine.push_back(e);
    ASSERT_EQ(mine.size(), off ? 2u : 1u) << title << "\n" << describe(run);
    const Change* changes[2] = {&on, off ? &*off : nullptr};
    for (size_t i = 0; i < mine.size(); ++i) {
        const Change& c = *changes[i];
        EXPECT_EQ(mine[i].active, i == 0) << title;
        EXPECT_GE(mine[i].pass, passAt(run, c.at)) << title << "\n" << describe(run);
        EXPECT_LE(mine[i].pass, passAt(run, c.at + c.ruleSeconds) + c.passes) << title << "\n" << describe(run);
    }
}

// Share of the box's outline (within 3 pixels) where the newest overlay picture shows the box's white.
// The picture is the overlay over the stream's frame, whose background and people are not white there.
double outlineDrawn(const Velmor::FRectangle& box) {
    gchar* path = axoverlayHostLastPicture(0);
    if (!path) return 0;
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path);
    g_free(path);
    double share = 0;
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(surface);
        const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        auto drawnNear = [&](int x, int y) {
            for (int dy = -3; dy <= 3; ++dy)
                for (int dx = -3; dx <= 3; ++dx) {
                    const int px = x + dx, py = y + dy;
                    if (px < 0 || py < 0 || px >= w || py >= h) continue;
                    const unsigned char* pixel = data + static_cast<size_t>(py) * stride + 4 * px;  // B, G, R, A
                    if (pixel[0] >= 240 && pixel[1] >= 240 && pixel[2] >= 240) return true;
                }
            return false;
        };
        const int x0 = static_cast<int>(box.x), y0 = static_cast<int>(box.y);
        const int x1 = static_cast<int>(box.x + box.width), y1 = static_cast<int>(box.y + box.height);
        int total = 0, drawn = 0;
        for (int x = x0; x <= x1; x += 2) total += 2, drawn += drawnNear(x, y0) + drawnNear(x, y1);
        for (int y = y0; y <= y1; y += 2) total += 2, drawn += drawnNear(x0, y) + drawnNear(x1, y);
        share = total ? static_cast<double>(drawn) / total : 0;
    }
    cairo_surface_destroy(surface);
    return share;
}

// Every tracked id stands for one scripted person, and a person keeps one id while in view.
class IdBook {
public:
    void note(int id, size_t person, int pass, const Velmor::FRectangle& box) {
        auto [it, added] = _personOf.emplace(id, person);
        EXPECT_EQ(it->second, person) << "id " << id << " changed person at pass " << pass << " box " << box.x << ","
                                      << box.y << " " << box.width << "x" << box.height;
        if (added) {
            EXPECT_TRUE(_idOf.find(person) == _idOf.end() || !_inView[person])
                << "person " << person << " got a second id " << id << " at pass " << pass;
            EXPECT_GT(id, _highest) << "id reused at pass " << pass;
            _highest = std::max(_highest, id);
        }
        _idOf[person] = id;
    }
    void setInView(size_t person, bool inView) { _inView[person] = inView; }
    std::optional<int> idOf(size_t person) const {
        auto it = _idOf.find(person);
        return it == _idOf.end() ? std::nullopt : std::optional<int>(it->second);
    }

private:
    std::map<int, size_t> _personOf;
    std::map<size_t, int> _idOf;
    std::map<size_t, bool> _inView;
    int _highest = -1;
};

TEST(Scenes, TwoWalkOneLeavesOneRunsAndFallsANewcomerGetsANewId) {
    // Ann stands and vanishes at 8 s. Bob walks to and fro (the camera calibrates itself on both), runs
    // two laps from 10 s, falls at 16.5 s, gets up at 23 s. Carl appears at 18 s.
    SceneRun run(
        "person ann\n0 -1.0 2.2 stand\n8 -1.0 2.2 leave\n"
        "person bob\n0 1.4 3.0 walk\n4 0.0 3.0 walk\n8 1.3 3.0 stand\n"
        "10 1.3 3.0 run\n11.18 -1.3 3.0 run\n11.64 -1.3 2.0 run\n12.82 1.3 2.0 run\n13.27 1.3 3.0 run\n"
        "14.45 -1.3 3.0 run\n14.9 -1.3 2.0 run\n16.08 1.3 2.0 run\n16.5 0.4 2.0 lie\n23 0.4 2.0 stand\n"
        "person carl\n18 -1.0 2.7 stand\n");
    IdBook ids;
    int calibratedAt = -1, lastAnnPass = -1, annDroppedAt = -1;
    std::optional<int> annId;
    int grounded = 0;
    run.run(27, [&](int pass, const std::vector<Seen>& seen) {
        const double t = run.time(pass);
        for (size_t p = 0; p < run.scene().people.size(); ++p) ids.setInView(p, run.present(p, pass));
        if (calibratedAt < 0 && g_3D.isCalibrated()) calibratedAt = pass;
        for (const Seen& s : seen) {
            const std::optional<size_t> person = run.personIn(s.box, pass);
            if (!person) continue;
            ids.note(s.id, *person, pass, s.box);
            if (*person == 0) annId = s.id;
            const hostscene::PersonState state = hostscene::personAt(run.scene().people[*person], t);
            if (calibratedAt >= 0 && pass > calibratedAt && s.classID == 0) {
                const double off = std::hypot(s.world.x - state.x, s.world.y - state.y);
                EXPECT_LT(off, 0.5) << "pass " << pass << " id " << s.id;
                ++grounded;
            }
            if (pass % 10 == 0) {
                EXPECT_GT(outlineDrawn(s.box), 0.8) << "pass " << pass << " id " << s.id;
            }
        }
        if (run.present(0, pass)) lastAnnPass = pass;
        bool annTracked = false;
        for (const Seen& s : seen) annTracked = annTracked || (annId && s.id == *annId);
        if (annId && !annTracked && annDroppedAt < 0) annDroppedAt = pass;
    });

    EXPECT_GE(calibratedAt, 0);
    EXPECT_LE(calibratedAt, 40);  // two people give an observation every tenth pass: seven by pass 30
    EXPECT_GT(grounded, 20);
    EXPECT_GT(lastAnnPass, 20);
    EXPECT_EQ(annDroppedAt, lastAnnPass + 6);  // the sixth pass without her
    ASSERT_TRUE(ids.idOf(2).has_value());
    // Speed is averaged over five passes and the action over eight; the rule wants 3 s of running.
    expectEvent(run, "VELMOR Running Event", {10, 3, 14}, Change{16.5, 0, 10});
    // Lying is the detector's own verdict, averaged over eight passes; the rule wants 1 s.
    expectEvent(run, "VELMOR Lying Down Event", {16.5, 1, 8}, Change{23, 0, 10});
}

TEST(Scenes, PeopleInViewFromTheFirstPassArmsUpAndSitting) {
    // Dora stands, raises both arms from 4 s to 10 s; Eve sits all along.
    SceneRun run("person dora\n0 -0.9 2.3 stand\n4 -0.9 2.3 arms_up\n10 -0.9 2.3 stand\n"
                 "person eve\n0 1.0 2.0 sit\n");
    IdBook ids;
    run.run(16, [&](int pass, const std::vector<Seen>& seen) {
        if (pass == 0) {
            // Both are tracked from the first pass, each under a box that holds their feet.
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_TRUE(run.personIn(seen[0].box, 0).has_value());
            EXPECT_TRUE(run.personIn(seen[1].box, 0).has_value());
        }
        for (const Seen& s : seen)
            if (const std::optional<size_t> person = run.personIn(s.box, pass)) ids.note(s.id, *person, pass, s.box);
        EXPECT_EQ(seen.size(), 2u) << "pass " << pass;
    });
    // Arm positions count once five passes agree; the rule wants 1 s more. The recogniser needs a full
    // history of fifteen passes before it can say sitting, then eight passes of averaging.
    expectEvent(run, "VELMOR Arms Position Event", {4, 1, 7}, Change{10, 0, 4});
    expectEvent(run, "VELMOR Sitting Event", {0, 1, 25});
    EXPECT_EQ(run.events().size(), 3u) << describe(run);
}

TEST(Scenes, NobodyInViewSendsNothing) {
    SceneRun run("person later\n100 0 2.5 stand\n");
    run.run(6, [&](int pass, const std::vector<Seen>& seen) { EXPECT_TRUE(seen.empty()) << "pass " << pass; });
    EXPECT_TRUE(run.events().empty()) << describe(run);
    EXPECT_FALSE(g_3D.isCalibrated());
}

}  // namespace
