import { ConfigurationPanel } from "../../pages/system/ConfigurationPanel";
import { SupportPanel } from "../../pages/system/SupportPanel";
import { UpdatePanel } from "../../pages/system/UpdatePanel";
import { Slot } from "../Slot";

export default function SystemSection() {
  return (
    <>
      <Slot anchor="updates">
        <UpdatePanel />
      </Slot>
      <Slot anchor="support">
        <SupportPanel />
      </Slot>
      <Slot anchor="configuration">
        <ConfigurationPanel />
      </Slot>
    </>
  );
}
