// placeholder until the tray lands
