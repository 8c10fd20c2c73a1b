// placeholder until the connectors land
