# The body-tracking output path on a recorded take with the real models
# (tools/edge/vmc_video_run, a Linux tool); skipped when the video or a model
# is missing.
if(WIN32)
  return()
endif()
add_test(NAME OutputVideoRun.FullBodyArmsRaised
         COMMAND vmc_video_run --check
                 --video ${QM_SHARED_DIR}/testdata/videos/fullbody_arms_raised_short.mp4
                 --pose-model ${CMAKE_SOURCE_DIR}/models/pose_landmarker_lite.task
                 --hand-model ${CMAKE_SOURCE_DIR}/models/hand_landmarker.task
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(OutputVideoRun.FullBodyArmsRaised PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
