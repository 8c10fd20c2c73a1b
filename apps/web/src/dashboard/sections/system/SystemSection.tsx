import { ConfigurationPanel } from "./ConfigurationPanel";
import { SupportPanel } from "./SupportPanel";
import { UpdatePanel } from "./UpdatePanel";
import { Slot } from "../../Slot";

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
