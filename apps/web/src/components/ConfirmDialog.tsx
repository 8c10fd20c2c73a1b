// One confirmation dialog for every removal and reset: a modal in the page's
// language, with the destructive choice named by what it does, not "OK".
import { createContext, useCallback, useContext, useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useI18n } from "../lib/i18n";

export interface ConfirmRequest {
  message: string;
  /** The button that goes ahead, named by its action ("Xóa", "Đặt lại giờ"). */
  confirmLabel: string;
}

export type Confirm = (request: ConfirmRequest) => Promise<boolean>;

const ConfirmContext = createContext<Confirm>(async ({ message }) => window.confirm(message));

export function ConfirmProvider({ children }: { children: ReactNode }) {
  const { t } = useI18n();
  const [pending, setPending] = useState<(ConfirmRequest & { resolve: (yes: boolean) => void }) | null>(null);
  const dialog = useRef<HTMLDialogElement>(null);
  const messageId = useId();

  useEffect(() => {
    const element = dialog.current;
    if (pending && element && !element.open) element.showModal();
  }, [pending]);

  const confirm = useCallback<Confirm>(
    (request) =>
      new Promise<boolean>((resolve) => {
        setPending({ ...request, resolve });
      }),
    [],
  );

  const answer = (yes: boolean) => {
    pending?.resolve(yes);
    setPending(null);
    if (dialog.current?.open) dialog.current.close();
  };

  return (
    <ConfirmContext.Provider value={confirm}>
      {children}
      <dialog
        ref={dialog}
        className="kv-confirm"
        aria-describedby={messageId}
        onCancel={(e) => {
          e.preventDefault();
          answer(false);
        }}
      >
        {pending && (
          <form
            method="dialog"
            onSubmit={(e) => {
              e.preventDefault();
              answer(true);
            }}
          >
            <p id={messageId}>{pending.message}</p>
            <div className="kv-row kv-confirm__actions">
              <button type="button" className="kv-btn" onClick={() => answer(false)} autoFocus>
                {t("dash.confirm.cancel")}
              </button>
              <button type="submit" className="kv-btn kv-btn--danger" data-testid="confirm-yes">
                {pending.confirmLabel}
              </button>
            </div>
          </form>
        )}
      </dialog>
    </ConfirmContext.Provider>
  );
}

export function useConfirm(): Confirm {
  return useContext(ConfirmContext);
}
