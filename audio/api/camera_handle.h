// What a camera handle points at: one reference to the camera, held from
// qx_camera_open to qx_camera_close.
#pragma once

#include <memory>

#include "media/camera.h"

struct qx_camera {
    std::shared_ptr<quavora::Camera> camera;
};
