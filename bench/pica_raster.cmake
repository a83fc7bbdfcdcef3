# The fill-rate benchmark draws the corpus's textured screen.
target_link_libraries(pica_raster_bench PRIVATE qm_pica_scenes)
