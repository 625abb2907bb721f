/*
 * Hands out one static table with the API version and the two adapters, valid as long as the
 * module stays loaded.
 */
#include "libs/media/module/api.h"

extern "C" __attribute__((visibility("default"))) const vellora::media::module::Api* vl_media_module_api() {
    static const vellora::media::module::Api api{vellora::media::module::kApiVersion,
                                                 &vellora::media::module::read_pdf_metadata,
                                                 &vellora::media::module::decode_exr};
    return &api;
}
