# Game-layer tests that need more than their own source: the hooks through
# the real run loop with a test module, and the guest-call trap with a guest
# program.
