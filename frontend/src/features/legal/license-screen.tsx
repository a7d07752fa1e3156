import { Closing, ContactLink, LegalPage, Section } from "./legal-page";

export function LicenseScreen() {
  return (
    <LegalPage>
      <p>
        This agreement is between you and the maker of Quillnet (the licensor). By installing or
        using the application you accept it. If you do not accept it, do not use the application.
      </p>
      <Section title="Grant of License">
        <p>
          The licensor grants you a personal, non-exclusive, non-transferable licence to install and
          use Quillnet on computers you own or control, for as long as this agreement is in force.
        </p>
      </Section>
      <Section title="Prohibited Uses">
        <p>
          You may not use Quillnet for anything unlawful, to harm other people or their systems, to
          send unsolicited messages, to break into networks or accounts, or to interfere with the
          service offered to other users. You may not resell, sublicense or redistribute the
          application.
        </p>
      </Section>
      <Section title="Intellectual Property">
        <p>
          Quillnet, its name, its look and its code remain the property of the licensor. This
          licence gives you the right to use the application, not ownership of it; all rights not
          granted here are reserved by the licensor.
        </p>
      </Section>
      <Section title="Limitation of Liability">
        <p>
          The application is provided as it is. To the fullest extent the law allows, the licensor
          is not liable for any indirect, incidental or consequential loss, or for any loss of data,
          profit or service, that arises from using or being unable to use it.
        </p>
      </Section>
      <Section title="Termination">
        <p>
          This licence lasts until it ends. It ends at once if you break any of its terms, and the
          licensor may end it at any time. When it ends, you must stop using Quillnet and remove it
          from your computers.
        </p>
      </Section>
      <Section title="Entire Agreement">
        <p>
          This is the complete agreement between you and the licensor about Quillnet. It replaces
          anything said or written earlier on the same subject.
        </p>
      </Section>
      <Section title="Contact Us">
        <p>
          Questions about this agreement can be sent to <ContactLink />.
        </p>
      </Section>
      <Closing>Thank you for choosing Quillnet.</Closing>
    </LegalPage>
  );
}
