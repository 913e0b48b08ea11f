// Plain functions of the camera. A handle is the address of a qx_camera, which
// holds one reference to the camera from open to close; every function
// refuses a null one.
#include <memory>

#include "api/failure_result.h"
#include "api/camera_handle.h"
#include "api/qx.h"
#include "media/camera_source.h"

extern "C" {

int qx_camera_present(void) try { return quavora::cameraPresent() ? 1 : 0; } QX_FAILS_WITH(0)
int qx_camera_access(void) try { return quavora::cameraAccess(); } QX_FAILS_WITH(0)
// No prompt to show on Linux: the answer is whether access is authorized.
int qx_camera_request(void) try { return quavora::cameraAccess() == 3 ? 1 : 0; } QX_FAILS_WITH(0)

qx_camera* qx_camera_open(int previews) try {
    std::shared_ptr<quavora::Camera> camera = quavora::Camera::open(previews != 0);
    if (camera == nullptr) return nullptr;
    return new qx_camera{std::move(camera)};
} QX_FAILS_WITH(nullptr)

// No preview layer is ever made; the application draws the preview picture.
void* qx_camera_preview_layer(qx_camera*) try { return nullptr; } QX_FAILS_WITH(nullptr)

int qx_camera_running(qx_camera* camera) try { return camera != nullptr && camera->camera->running() ? 1 : 0; } QX_FAILS_WITH(0)

long long qx_camera_frame(qx_camera* camera, unsigned char* destination, long long last) try {
    if (camera == nullptr || destination == nullptr) return 0;
    return camera->camera->frame(destination, last);
} QX_FAILS_WITH(0)

int qx_camera_start(qx_camera* camera, const char* path) try {
    if (camera == nullptr || path == nullptr) return 0;
    return camera->camera->start(path) ? 1 : 0;
} QX_FAILS_WITH(0)

void qx_camera_hold(qx_camera* camera, int hold) try {
    if (camera != nullptr) camera->camera->hold(hold != 0);
} QX_FAILS_WITH()

int qx_camera_latest(qx_camera* camera, double* time, long long* nanos) try {
    if (camera == nullptr) return 0;
    int64_t at = 0;
    if (!camera->camera->latest(time, &at)) return 0;
    if (nanos != nullptr) *nanos = at;
    return 1;
} QX_FAILS_WITH(0)

int qx_camera_stop(qx_camera* camera) try { return camera != nullptr && camera->camera->stop() ? 1 : 0; } QX_FAILS_WITH(0)

void qx_camera_close(qx_camera* camera) try {
    if (camera == nullptr) return;
    camera->camera->close();
    delete camera;
} QX_FAILS_WITH()

}  // extern "C"
