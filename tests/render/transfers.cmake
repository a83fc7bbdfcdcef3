# The fills, transfers and captures run again under ThreadSanitizer: the
# presenter's capture calls beside the GX thread's transfers.
qm_test_labels(render_transfers_test tsan)
