// placeholder until the network kit lands
