// placeholder until the async kit lands
