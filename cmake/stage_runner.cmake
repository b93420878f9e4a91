# Places the stand-in runner into the staged app folder when the demo app is packed.
if(RUNNER)
  file(COPY_FILE ${RUNNER} ${STAGE}/toravine_app.exe)
endif()
