// host implementation
