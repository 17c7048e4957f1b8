// The route groups the server mounts that a program may be built without:
// the operator API, the Recording Studio, updates and feedback. The server
// knows the paths of each without linking it, so an absent group's paths
// answer 501 {"ok": false, "error": "not built yet"} and the route table is
// whole from the start; a present group makes one handler for each of its
// paths, in the order declared here.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "edge/ops/feedback.h"
#include "edge/ops/updates.h"
#include "web/app.h"

namespace edge {

struct AppContext;

namespace route {
// Content, presets, customer folders, themes and the settings.
inline constexpr web::RoutePath kKioskContent{"GET", "/api/kiosk/content"};
inline constexpr web::RoutePath kContentConfigSave{"POST", "/api/kiosk/content-config"};
inline constexpr web::RoutePath kContentPresetsList{"GET", "/api/kiosk/content-presets"};
inline constexpr web::RoutePath kContentPresetsSave{"POST", "/api/kiosk/content-presets"};
inline constexpr web::RoutePath kUserFolderStatus{"GET", "/api/kiosk/user-folder"};
inline constexpr web::RoutePath kUserFolderCreate{"POST", "/api/kiosk/user-folder/create"};
inline constexpr web::RoutePath kOpenFolder{"POST", "/api/kiosk/open-folder/{which}"};
inline constexpr web::RoutePath kThemesList{"GET", "/api/themes/list"};
inline constexpr web::RoutePath kThemesGet{"GET", "/api/themes/{theme_id}"};
inline constexpr web::RoutePath kThemeFont{"GET", "/api/themes/{theme_id}/fonts/{filename}"};
inline constexpr web::RoutePath kThemeImage{"GET", "/api/themes/{theme_id}/images/{filename}"};
inline constexpr web::RoutePath kKioskConfig{"POST", "/api/kiosk/config"};
// The Output page.
inline constexpr web::RoutePath kOutputStatus{"GET", "/api/output/status"};
inline constexpr web::RoutePath kOutputConfig{"POST", "/api/output/config"};
// The Recording Studio.
inline constexpr web::RoutePath kRecordingStart{"POST", "/api/recording/start"};
inline constexpr web::RoutePath kRecordingStop{"POST", "/api/recording/stop"};
inline constexpr web::RoutePath kRecordingStatus{"GET", "/api/recording/status"};
inline constexpr web::RoutePath kRecordingTakes{"GET", "/api/recording/takes"};
// The launch of a content page.
inline constexpr web::RoutePath kKioskLaunch{"POST", "/api/kiosk/launch"};
// The test runs of the test suite.
inline constexpr web::RoutePath kTestMetricsStart{"POST", "/api/test/metrics/start"};
inline constexpr web::RoutePath kTestSave{"POST", "/api/test/save"};
// Back to the Kiosk Manager, the manual, the GPU stack, the intro videos,
// the camera and the content window.
inline constexpr web::RoutePath kKioskExit{"POST", "/api/kiosk/exit"};
inline constexpr web::RoutePath kHelp{"POST", "/api/help"};
inline constexpr web::RoutePath kRtmwDownload{"POST", "/api/models/rtmw/download"};
inline constexpr web::RoutePath kRtmwStatus{"GET", "/api/models/rtmw/status"};
inline constexpr web::RoutePath kIntroVideos{"GET", "/api/intro/videos"};
inline constexpr web::RoutePath kCameraStatus{"GET", "/api/camera/status"};
inline constexpr web::RoutePath kBrowserMinimize{"POST", "/api/browser/minimize"};
inline constexpr web::RoutePath kBrowserShow{"POST", "/api/browser/show"};
inline constexpr web::RoutePath kBrowserStatus{"GET", "/api/browser/status"};
// Camera detection, formats, the capture mode and the Camera Setup metrics.
inline constexpr web::RoutePath kCameraDetect{"GET", "/api/camera/detect"};
inline constexpr web::RoutePath kCameraReopen{"POST", "/api/camera/reopen"};
inline constexpr web::RoutePath kCameraFormatsProbe{"POST", "/api/camera/formats/probe"};
inline constexpr web::RoutePath kCameraFormats{"GET", "/api/camera/formats"};
inline constexpr web::RoutePath kCameraMode{"POST", "/api/camera/mode"};
inline constexpr web::RoutePath kCameraSetupMetrics{"GET", "/api/camera/setup/metrics"};
}  // namespace route

// Which programs mount a group: every one, the Main feature set, or one
// whose install holds the test suite.
enum class MountedIn { every_set, main_set, test_suite };

// A group as the server knows it.
struct RouteGroupDecl {
  std::string_view name;
  std::span<const web::RoutePath> paths;
  MountedIn mounted_in = MountedIn::every_set;
};

// A group of routes that a program provides: its routes over the
// application's state, one for each path of its declaration, in order.
using RouteGroup = std::function<web::Routes(AppContext&)>;

namespace groups {
inline constexpr web::RoutePath kKioskPaths[] = {
    route::kKioskContent,       route::kContentConfigSave, route::kContentPresetsList,
    route::kContentPresetsSave, route::kUserFolderStatus,  route::kUserFolderCreate,
    route::kOpenFolder,         route::kThemesList,        route::kThemesGet,
    route::kThemeFont,          route::kThemeImage,        route::kKioskConfig};
inline constexpr web::RoutePath kOutputPaths[] = {route::kOutputStatus, route::kOutputConfig};
inline constexpr web::RoutePath kRecordingPaths[] = {
    route::kRecordingStart, route::kRecordingStop, route::kRecordingStatus, route::kRecordingTakes};
inline constexpr web::RoutePath kLaunchPaths[] = {route::kKioskLaunch};
inline constexpr web::RoutePath kTestPaths[] = {route::kTestMetricsStart, route::kTestSave};
inline constexpr web::RoutePath kManagerPaths[] = {
    route::kKioskExit,       route::kHelp,        route::kRtmwDownload,
    route::kRtmwStatus,      route::kIntroVideos, route::kCameraStatus,
    route::kBrowserMinimize, route::kBrowserShow, route::kBrowserStatus};
inline constexpr web::RoutePath kCameraPaths[] = {
    route::kCameraDetect,  route::kCameraReopen, route::kCameraFormatsProbe,
    route::kCameraFormats, route::kCameraMode,   route::kCameraSetupMetrics};
}  // namespace groups

inline constexpr RouteGroupDecl kKioskGroup{"kiosk", groups::kKioskPaths};
inline constexpr RouteGroupDecl kOutputGroup{"output", groups::kOutputPaths};
inline constexpr RouteGroupDecl kUpdateGroup{"update", kUpdatePaths};
inline constexpr RouteGroupDecl kFeedbackGroup{"feedback", kFeedbackPaths};
inline constexpr RouteGroupDecl kRecordingGroup{"recording", groups::kRecordingPaths,
                                                MountedIn::main_set};
inline constexpr RouteGroupDecl kLaunchGroup{"launch", groups::kLaunchPaths};
inline constexpr RouteGroupDecl kTestGroup{"test", groups::kTestPaths, MountedIn::test_suite};
inline constexpr RouteGroupDecl kManagerGroup{"manager", groups::kManagerPaths};
inline constexpr RouteGroupDecl kCameraGroup{"camera", groups::kCameraPaths};

}  // namespace edge
